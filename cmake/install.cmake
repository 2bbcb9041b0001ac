# Installation: header, shared library (SONAME and version), the abm tool,
# its man page and shell completion, a CMake package (abm::abm) and a
# pkg-config file; on Windows the DLL, its import library and .def file, and
# the documents.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ABM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/abm)

install(TARGETS abm EXPORT abmTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/abm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(WIN32)
  # The module-definition file, from which an MSVC user makes an import
  # library (lib /def:abm.def /machine:x86), and the documents a Windows
  # user has no man page for.
  install(FILES ${PROJECT_SOURCE_DIR}/src/platform/abm.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/api.md
    ${PROJECT_SOURCE_DIR}/docs/windows.md ${PROJECT_SOURCE_DIR}/docs/collation.md
    ${PROJECT_SOURCE_DIR}/docs/file-format.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

if(TARGET abm_tool)
  # The tool holds the static core: it needs no library at run time.
  install(TARGETS abm_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/abm.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  # The completion scripts are what the built tool prints, so they run it:
  # not in a cross build.
  if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
    set(ABM_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions CACHE STRING
      "Where bash's completion for abm is installed (bash-completion's completionsdir)")
    # zsh looks in share/zsh/site-functions below /usr/local, and for what
    # Debian's packages install in /usr/share/zsh/vendor-completions.
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(zshDirectory ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
    else()
      set(zshDirectory ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
    endif()
    set(ABM_ZSH_COMPLETION_DIR ${zshDirectory} CACHE STRING
      "Where zsh's completion for abm is installed (a directory of zsh's fpath)")
    set(completions ${CMAKE_CURRENT_BINARY_DIR}/completions)
    add_custom_command(OUTPUT ${completions}/abm ${completions}/_abm
      COMMAND ${CMAKE_COMMAND} -E make_directory ${completions}
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:abm_tool> -DOUTPUT=${completions}
        -P ${CMAKE_CURRENT_LIST_DIR}/write_completions.cmake
      DEPENDS abm_tool ${CMAKE_CURRENT_LIST_DIR}/write_completions.cmake
      COMMENT "Writing the bash and zsh completion of abm" VERBATIM)
    add_custom_target(abm_completions ALL DEPENDS ${completions}/abm ${completions}/_abm)
    install(FILES ${completions}/abm DESTINATION ${ABM_BASH_COMPLETION_DIR})
    install(FILES ${completions}/_abm DESTINATION ${ABM_ZSH_COMPLETION_DIR})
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

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
