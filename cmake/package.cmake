# A Debian package of everything the install rules install, by cpack:
#   cmake --build BUILD && (cd BUILD && cpack -G DEB)
# makes BUILD/abm_VERSION_ARCH.deb, installing under /usr, its dependencies
# found by dpkg-shlibdeps from the library and the tool themselves.
set(ABM_PACKAGE_CONTACT "abm maintainers <abm@localhost>" CACHE STRING
    "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME abm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ABM_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "personal address book in one file: library and tool")
set(CPACK_PACKAGE_DESCRIPTION "A C library keeping a personal address book in one binary file, \
ADDRBOOK.DAT, with its header, pkg-config file and CMake package, and the abm command-line tool \
with its man page and bash and zsh completion.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library's own files are in the package: they are no dependency.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
