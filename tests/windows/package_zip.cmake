# Makes the Windows zip of the build tree with CPack, unpacks it, checks that
# it holds what a Windows developer needs, builds a C client against the
# unpacked header and import library alone, and runs the client and the tool
# from the unpacked tree under Wine.
#   cmake -DCPACK=... -DBUILD=... -DWORK=... -DVERSION=... -DCC=... -DCLIENT=...
#     -DWINE=... -DWINEPREFIX=... -P package_zip.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/unpacked)
execute_process(COMMAND ${CPACK} --config ${BUILD}/CPackConfig.cmake -G ZIP -B ${WORK}/out
  OUTPUT_FILE ${WORK}/cpack.log ERROR_FILE ${WORK}/cpack.log RESULT_VARIABLE status)
set(zip ${WORK}/out/abm-${VERSION}-win32.zip)
if(NOT status EQUAL 0 OR NOT EXISTS ${zip})
  file(READ ${WORK}/cpack.log log)
  message(FATAL_ERROR "cpack made no ${zip}:\n${log}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK}/unpacked
  RESULT_VARIABLE status)
set(root ${WORK}/unpacked/abm-${VERSION}-win32)
if(NOT status EQUAL 0 OR NOT IS_DIRECTORY ${root})
  message(FATAL_ERROR "the zip does not unpack into abm-${VERSION}-win32/")
endif()

foreach(file bin/abm.dll bin/abm.exe lib/libabm.dll.a lib/abm.def include/abm.h share/doc/abm/LICENSE
    share/doc/abm/README.md share/doc/abm/windows.md share/doc/abm/api.md)
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "the zip holds no ${file}")
  endif()
endforeach()
file(STRINGS ${root}/lib/abm.def exports REGEX "^  ABM")
list(LENGTH exports count)
if(NOT count EQUAL 11)
  message(FATAL_ERROR "abm.def names ${count} functions, not 11")
endif()

# A client of the unpacked tree alone: its header and import library, and
# the DLL beside the program, as Windows finds it.
execute_process(COMMAND ${CC} -Wall -Wextra -Werror -I ${root}/include ${CLIENT}
  ${root}/lib/libabm.dll.a -o ${root}/bin/client.exe RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the client does not build against the unpacked zip")
endif()
foreach(run "client.exe" "abm.exe;--version")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all LC_ALL=C.UTF-8
    WINEPREFIX=${WINEPREFIX} ${WINE} ${run} WORKING_DIRECTORY ${root}/bin
    OUTPUT_FILE ${WORK}/run.log ERROR_FILE ${WORK}/run.err RESULT_VARIABLE status)
  file(READ ${WORK}/run.log output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${run} from the unpacked zip failed (status ${status}): ${output}")
  endif()
endforeach()
if(NOT output MATCHES "${VERSION}")
  message(FATAL_ERROR "abm.exe --version printed '${output}'")
endif()
message(STATUS "${zip}: DLL, tool, import library, .def, header and documents; a client runs")
