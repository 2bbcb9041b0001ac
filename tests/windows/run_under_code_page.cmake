# Runs cases of a Windows test program under Wine with a locale of another
# ANSI code page (pl_PL gives 1250, ru_RU 1251, ja_JP 932), made here with
# localedef; the program's processes inherit it.
#   cmake -DWINE=... -DWINEPREFIX=... -DPROGRAM=... -DFILTER=... -DLOG=...
#     -DLOCALE=pl_PL -DPAGE=1250 -DLOCALES=dir -P run_under_code_page.cmake
# The output goes through a file: a Wine server started by the run would
# hold a pipe open, and CTest wait for the server to end.
include(${CMAKE_CURRENT_LIST_DIR}/code_page_locales.cmake)
abm_make_code_page_locale(${LOCALE} ${LOCALES})
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all LC_ALL=${LOCALE}.UTF-8
  LOCPATH=${LOCALES} ABM_ANSI_CODE_PAGE=${PAGE} WINEPREFIX=${WINEPREFIX} ${WINE} ${PROGRAM}
  --gtest_filter=${FILTER}
  OUTPUT_FILE ${LOG} ERROR_FILE ${LOG}.err RESULT_VARIABLE status)
file(READ ${LOG} output)
message("${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the cases failed under code page ${PAGE} (status ${status})")
endif()
