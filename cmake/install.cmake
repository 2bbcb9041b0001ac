# Installation: header, shared library (SONAME and version), the abm tool,
# its man page, a CMake package (abm::abm) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ABM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/abm)

install(TARGETS abm EXPORT abmTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/abm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET abm_tool)
  # The tool holds the static core: it needs no library at run time.
  install(TARGETS abm_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/abm.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

install(EXPORT abmTargets NAMESPACE abm:: DESTINATION ${ABM_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/abmConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/abmConfig.cmake INSTALL_DESTINATION ${ABM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/abmConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/abmConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/abmConfigVersion.cmake DESTINATION ${ABM_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so an installed
# tree (or one installed with --prefix) can move.
file(RELATIVE_PATH ABM_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" ABM_PC_UP "${ABM_PC_UP}")
set(ABM_PC_PREFIX "\${pcfiledir}/${ABM_PC_UP}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/abm.pc.in ${CMAKE_CURRENT_BINARY_DIR}/abm.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/abm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
