# libjpeg-turbo for the Windows vresk's JPEG files, so that a JPEG decodes to the
# same pixels as on Linux, where OpenImageIO reads it through Debian's
# libjpeg62-turbo. Built from Debian's own source package of that version: the
# .dsc is pinned by its SHA-256 here, the tarballs are checked against the
# .dsc's own checksums, Debian's patches are applied, and the library is built
# static with this build's compiler. The result stays in the build tree and is
# built once.
#
# vresk_libjpeg(<target>) defines the imported static library <target>, or
# stops with the reason when the source cannot be had.

set(VRESK_LIBJPEG_VERSION 2.1.5)
set(VRESK_LIBJPEG_DEBIAN_VERSION 2.1.5-2)
set(VRESK_LIBJPEG_DSC_SHA256 d718ead0dfbcbc8523665c02a7f7152e31039ded641d022868722623bb3b486d)
# The Debian mirror first; the snapshot archive keeps every file it ever had.
set(VRESK_LIBJPEG_MIRRORS
    http://deb.debian.org/debian/pool/main/libj/libjpeg-turbo
    http://snapshot.debian.org/archive/debian/20250520T000000Z/pool/main/libj/libjpeg-turbo)
set(VRESK_DOWNLOAD_DIR "${CMAKE_BINARY_DIR}/_deps/downloads" CACHE PATH
    "Where the sources fetched for the build are kept (a folder of your own saves fetching them again)")

# Fetches `name` into the download folder unless it is there with the expected
# SHA-256; a file that does not match is never used.
function(vresk_fetch_checked name sha256 out)
  set(file "${VRESK_DOWNLOAD_DIR}/${name}")
  if(EXISTS "${file}")
    file(SHA256 "${file}" have)
    if(have STREQUAL sha256)
      set(${out} "${file}" PARENT_SCOPE)
      return()
    endif()
    file(REMOVE "${file}")
  endif()
  set(tried "")
  foreach(mirror ${VRESK_LIBJPEG_MIRRORS})
    file(DOWNLOAD "${mirror}/${name}" "${file}.part" STATUS status TIMEOUT 120 INACTIVITY_TIMEOUT 30)
    list(GET status 0 code)
    if(code EQUAL 0)
      file(SHA256 "${file}.part" have)
      if(have STREQUAL sha256)
        file(RENAME "${file}.part" "${file}")
        set(${out} "${file}" PARENT_SCOPE)
        return()
      endif()
      string(APPEND tried "\n  ${mirror}/${name}: SHA-256 ${have}, not ${sha256}")
    else()
      list(GET status 1 why)
      string(APPEND tried "\n  ${mirror}/${name}: ${why}")
    endif()
    file(REMOVE "${file}.part")
  endforeach()
  message(FATAL_ERROR "libjpeg-turbo's source could not be fetched:${tried}\n"
          "Put ${name} in ${VRESK_DOWNLOAD_DIR}, or set VRESK_DOWNLOAD_DIR to a folder that holds it.")
endfunction()

# The SHA-256 the .dsc gives for `name`.
function(vresk_dsc_sha256 dsc name out)
  file(STRINGS "${dsc}" lines)
  set(inSection FALSE)
  foreach(line ${lines})
    if(line MATCHES "^Checksums-Sha256:")
      set(inSection TRUE)
    elseif(inSection AND line MATCHES "^ ([0-9a-f]+) [0-9]+ (.+)$")
      if(CMAKE_MATCH_2 STREQUAL name)
        set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
        return()
      endif()
    elseif(inSection)
      set(inSection FALSE)
    endif()
  endforeach()
  message(FATAL_ERROR "${dsc} names no SHA-256 for ${name}")
endfunction()

function(vresk_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "libjpeg-turbo: ${what} failed (${rc}):\n${out}")
  endif()
endfunction()

function(vresk_libjpeg target)
  set(root "${CMAKE_BINARY_DIR}/_deps/libjpeg-turbo-${VRESK_LIBJPEG_DEBIAN_VERSION}")
  set(prefix "${root}/install")
  set(stamp "${prefix}/built-from-${VRESK_LIBJPEG_DSC_SHA256}")
  if(NOT EXISTS "${stamp}")
    message(STATUS "vresk: building libjpeg-turbo ${VRESK_LIBJPEG_DEBIAN_VERSION} from Debian's source (once)")
    file(MAKE_DIRECTORY "${VRESK_DOWNLOAD_DIR}")
    set(base "libjpeg-turbo_${VRESK_LIBJPEG_DEBIAN_VERSION}")
    vresk_fetch_checked("${base}.dsc" ${VRESK_LIBJPEG_DSC_SHA256} dsc)
    set(orig "libjpeg-turbo_${VRESK_LIBJPEG_VERSION}.orig.tar.gz")
    set(debian "${base}.debian.tar.xz")
    vresk_dsc_sha256("${dsc}" "${orig}" origSha)
    vresk_dsc_sha256("${dsc}" "${debian}" debianSha)
    vresk_fetch_checked("${orig}" ${origSha} origFile)
    vresk_fetch_checked("${debian}" ${debianSha} debianFile)

    file(REMOVE_RECURSE "${root}")
    file(ARCHIVE_EXTRACT INPUT "${origFile}" DESTINATION "${root}")
    set(source "${root}/libjpeg-turbo-${VRESK_LIBJPEG_VERSION}")
    file(ARCHIVE_EXTRACT INPUT "${debianFile}" DESTINATION "${source}")
    find_program(VRESK_PATCH patch REQUIRED)
    file(STRINGS "${source}/debian/patches/series" patches REGEX "^[^#]")
    foreach(p ${patches})
      string(STRIP "${p}" p)
      vresk_run("applying Debian's ${p}" ${VRESK_PATCH} -p1 -N -s -d "${source}" -i "${source}/debian/patches/${p}")
    endforeach()

    # SIMD off: libjpeg-turbo's vector code gives the same pixels as its C code
    # for the integer transform and the upsampling used here, and needs nasm.
    vresk_run("configuring" ${CMAKE_COMMAND} -S "${source}" -B "${root}/build" -G "${CMAKE_GENERATOR}"
              -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_INSTALL_PREFIX=${prefix} -DENABLE_SHARED=OFF -DENABLE_STATIC=ON
              -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF)
    vresk_run("building" ${CMAKE_COMMAND} --build "${root}/build" -j 4 --target jpeg-static)
    file(INSTALL "${root}/build/libjpeg.a" DESTINATION "${prefix}/lib")
    file(INSTALL "${source}/jpeglib.h" "${source}/jerror.h" "${source}/jmorecfg.h" "${root}/build/jconfig.h"
         DESTINATION "${prefix}/include")
    file(WRITE "${stamp}" "libjpeg-turbo ${VRESK_LIBJPEG_DEBIAN_VERSION}\n")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${prefix}/lib/libjpeg.a")
  target_include_directories(${target} SYSTEM INTERFACE "${prefix}/include")
endfunction()
