# Makes a UTF-8 locale from Debian's locale sources into a directory of the
# test's own, for LOCPATH: Wine takes the ANSI code page from the locale's
# name (pl_PL gives 1250, ru_RU 1251, ja_JP 932), and the Unix side of the
# run then has a locale that exists.
function(abm_make_code_page_locale locale directory)
  if(EXISTS ${directory}/${locale}.UTF-8/LC_CTYPE)
    return()
  endif()
  find_program(LOCALEDEF localedef REQUIRED)
  file(MAKE_DIRECTORY ${directory})
  # Status 1 means warnings only; the locale is made.
  execute_process(COMMAND ${LOCALEDEF} -c -i ${locale} -f UTF-8 ${directory}/${locale}.UTF-8
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT EXISTS ${directory}/${locale}.UTF-8/LC_CTYPE)
    message(FATAL_ERROR "localedef could not make ${locale}.UTF-8 (status ${status})")
  endif()
endfunction()
