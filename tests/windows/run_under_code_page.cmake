# Runs cases of a Windows test program under Wine with a Polish locale, which
# gives ANSI code page 1250; the program's processes inherit it.
#   cmake -DWINE=... -DWINEPREFIX=... -DPROGRAM=... -DFILTER=... -DLOG=... -P run_under_code_page.cmake
# The output goes through a file: a Wine server started by the run would
# hold a pipe open, and CTest wait for the server to end.
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all LC_ALL=pl_PL.UTF-8
  ABM_ANSI_CODE_PAGE=1250 WINEPREFIX=${WINEPREFIX} ${WINE} ${PROGRAM} --gtest_filter=${FILTER}
  OUTPUT_FILE ${LOG} ERROR_FILE ${LOG}.err RESULT_VARIABLE status)
file(READ ${LOG} output)
message("${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the cases failed under code page 1250 (status ${status})")
endif()
