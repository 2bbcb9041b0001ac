# Configures and builds the windows preset in its own tree.
#   cmake -DSOURCE=... -DTREE=... -DJOBS=... -P build_windows.cmake
execute_process(COMMAND ${CMAKE_COMMAND} --preset windows -B ${TREE}
  WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the windows preset failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${TREE} -j ${JOBS} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the windows preset failed")
endif()
# Make the tree's Wine prefix now, so that the tests that share it never race
# to create it.
find_program(WINE wine REQUIRED)
find_program(WINESERVER wineserver PATHS /usr/lib/wine)
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${TREE}/wineprefix
  ${WINE} wineboot --init RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not make the Wine prefix ${TREE}/wineprefix")
endif()
if(WINESERVER)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${TREE}/wineprefix ${WINESERVER} -w)
endif()
