# One package of everything the install rules install, for distributions
# other than Debian and its derivatives: 'cpack -G DEB' in a build tree makes
# abm_VERSION_ARCH.deb, which holds the library with its SONAME link, the
# development files, the tool, its man page and completion, and the licence.
# Debian's packages (libabm1, libabm-dev, abm) come from debian/ through
# scripts/package.sh instead.
if(WIN32)
  # The Windows release as one zip (cpack -G ZIP in the windows-release
  # tree): bin/abm.dll and abm.exe, lib/libabm.dll.a and abm.def, the
  # header, the CMake package, the licence and the documents, under
  # abm-VERSION-win32/.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME abm)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_FILE_NAME abm-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME abm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "abm maintainers <maintainers@users.noreply.c-seed-0a823bcb.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}: library and command-line tool")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "abm keeps a personal address book of persons and groups in one binary\n"
  "file, ADDRBOOK.DAT.  This package holds the shared library libabm with its\n"
  "C header, pkg-config file and CMake package, and the abm tool, which lists,\n"
  "searches, edits, imports, exports and synchronises the book, with its\n"
  "manual page and bash and zsh completion.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library's shlibs file, and ldconfig run by a trigger when the package
# is installed or removed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The dependencies are those of the binaries as dpkg-shlibdeps finds them
# (the C and C++ runtime libraries, with their versions); without it, the
# same packages are named without versions.
find_program(ABM_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(ABM_DPKG_SHLIBDEPS)
if(ABM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  if(ABM_BUILD_UI)
    # abm ui's ncurses.
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libncursesw6, libtinfo6")
  endif()
endif()
include(CPack)
