# Runs the random-call driver of the Linux build, then that of the Windows
# build under Wine once for each ANSI code page asked for, and requires every
# seed's call log and ADDRBOOK.DAT to be byte-identical to the Linux build's.
# The locales that give those code pages are made here with localedef.
#   cmake -DNATIVE=... -DWINDOWS=... -DWINE=... -DWINEPREFIX=... -DWORK=...
#     -DLOCALES=pl_PL:1250,ru_RU:1251,ja_JP:932 -DSEEDS=8 -DCALLS=500
#     -P compare_under_code_pages.cmake
include(${CMAKE_CURRENT_LIST_DIR}/code_page_locales.cmake)
file(REMOVE_RECURSE ${WORK}/runs)
set(firstSeed 1)
math(EXPR lastSeed "${firstSeed} + ${SEEDS} - 1")

function(make_seed_directories directory)
  foreach(seed RANGE ${firstSeed} ${lastSeed})
    file(MAKE_DIRECTORY ${directory}/seed${seed})
  endforeach()
endfunction()

make_seed_directories(${WORK}/runs/linux)
execute_process(COMMAND ${NATIVE} ${WORK}/runs/linux ${firstSeed} ${SEEDS} ${CALLS}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the Linux driver failed (status ${status})")
endif()

set(failures 0)
string(REPLACE "," ";" LOCALES "${LOCALES}")
foreach(pair ${LOCALES})
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 locale)
  list(GET pair 1 page)
  abm_make_code_page_locale(${locale} ${WORK}/locales)
  set(runs ${WORK}/runs/${page})
  make_seed_directories(${runs})
  # Relative to the Wine prefix's Z: drive; the output goes through files so
  # that a Wine server started by the run holds no pipe of CTest open.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all LC_ALL=${locale}.UTF-8
    LOCPATH=${WORK}/locales WINEPREFIX=${WINEPREFIX}
    ${WINE} ${WINDOWS} ${runs} ${firstSeed} ${SEEDS} ${CALLS} --code-page ${page}
    OUTPUT_FILE ${runs}/out.log ERROR_FILE ${runs}/err.log RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(READ ${runs}/err.log why)
    message(FATAL_ERROR "the Windows driver failed under code page ${page}: ${why}")
  endif()
  set(same 0)
  foreach(seed RANGE ${firstSeed} ${lastSeed})
    set(alike TRUE)
    foreach(name ADDRBOOK.DAT calls.log)
      file(SHA256 ${WORK}/runs/linux/seed${seed}/${name} linuxHash)
      file(SHA256 ${runs}/seed${seed}/${name} windowsHash)
      if(NOT linuxHash STREQUAL windowsHash)
        set(alike FALSE)
      endif()
    endforeach()
    if(alike)
      math(EXPR same "${same} + 1")
    endif()
  endforeach()
  message(STATUS "code page ${page}: ${same} of ${SEEDS} seeds byte-identical to the Linux build")
  if(NOT same EQUAL SEEDS)
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} code pages gave other books or results than the Linux build")
endif()
