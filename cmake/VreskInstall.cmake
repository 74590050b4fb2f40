# Install rules and the Debian package. vresk goes to bin/; the effect module
# and the image module, which vresk loads from its own place, go to lib/vresk/
# (cli/imageio/Companions.h looks there). A fixed lib/vresk rather than
# GNUInstallDirs' multiarch folder, so that the place relative to bin/ is the
# same under every prefix.
if(WIN32 OR NOT TARGET vresk)
  return()
endif()

set(VRESK_INSTALL_MODULE_DIR lib/vresk)
install(TARGETS vresk RUNTIME DESTINATION bin)
foreach(module Vresk vresk_images)
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION ${VRESK_INSTALL_MODULE_DIR})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vresk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vresk developers <vresk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QN Vresk effect module with a simulated Kestrix host and the vresk command")
set(CPACK_PACKAGE_DESCRIPTION
    "vresk renders images and sequences through the QN Vresk effect module (a drag of the \
image from one point toward another), inspects and validates effect modules, places the \
drag in a browser and submits renders to Slurm.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The run-time libraries, as dpkg-shlibdeps reads them from the binaries; never
# the -dev packages the build used.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack builds a package without any dependencies, and says so only in passing,
# when dpkg-shlibdeps is missing; this stops it instead.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/VreskPackageCheck.cmake)
include(CPack)
