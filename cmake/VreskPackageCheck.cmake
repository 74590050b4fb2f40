# Read by cpack before it packs: a Debian package is made only with its
# run-time dependencies worked out.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file)
    find_program(vresk_${tool}_found ${tool})
    if(NOT vresk_${tool}_found)
      message(FATAL_ERROR "cpack: '${tool}' is missing, so the package's run-time dependencies cannot be "
                          "worked out (scripts/deps.sh package installs dpkg-dev and file)")
    endif()
  endforeach()
endif()
