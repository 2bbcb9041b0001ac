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
