# Finds OpenImageIO and OpenEXR. Debian's OpenImageIO package names OpenCV's
# header folder in its imported target without depending on OpenCV, so on a
# machine without libopencv-dev CMake refuses the target at generate time. The
# folder holds nothing OpenImageIO's own headers need; drop the include folders
# that do not exist, and nothing else.
find_package(OpenImageIO CONFIG QUIET)
find_package(OpenEXR CONFIG QUIET)

if(TARGET OpenImageIO::OpenImageIO)
  foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
    get_target_property(folders OpenImageIO::OpenImageIO ${property})
    if(NOT folders)
      continue()
    endif()
    set(present "")
    foreach(folder IN LISTS folders)
      # Generator expressions cannot be tested here; keep them as they are.
      if(folder MATCHES "^\\$<" OR EXISTS "${folder}")
        list(APPEND present "${folder}")
      endif()
    endforeach()
    set_property(TARGET OpenImageIO::OpenImageIO PROPERTY ${property} "${present}")
  endforeach()
endif()
