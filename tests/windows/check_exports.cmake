# Checks `objdump -p` of the DLL: exactly the eleven decorated names, each at
# its ordinal, and no other export.
#   cmake -DOBJDUMP=... -DDLL=... -P check_exports.cmake
set(expected
  "1 ABMInitialize@8" "2 ABMTerminate@4" "3 ABMAddItem@16" "4 ABMFreeItem@4"
  "5 ABMInitView@8" "6 ABMGetViewItem@8" "7 ABMDeleteViewItem@8" "8 ABMGetViewCount@4"
  "9 ABMFreeView@4" "10 ABMExpandGroup@12" "11 ABMFreeGroup@4")

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()

string(REGEX MATCH "Ordinal Base ([0-9]+)" _ "${dump}")
set(base ${CMAKE_MATCH_1})
if(NOT base STREQUAL "1")
  message(FATAL_ERROR "ordinal base is '${base}', expected 1")
endif()

# Export Address Table entries: "[   0] +base[   1] 14ba Export RVA".
string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\]" slots "${dump}")
list(LENGTH slots slotCount)

# Name table entries: "[   2] ABMAddItem@16", the bracket holding ordinal - base.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(.*)" _ "${dump}")
set(nameTable "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n.*" "" nameTable "${nameTable}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${nameTable}")
set(found "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "\\[ *([0-9]+)\\] ([^ \n]+)" _ "${row}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  list(APPEND found "${ordinal} ${CMAKE_MATCH_2}")
endforeach()
list(SORT found COMPARE NATURAL)

if(NOT found STREQUAL expected OR NOT slotCount EQUAL 11)
  string(REPLACE ";" "\n  " shown "${found}")
  message(FATAL_ERROR "export table differs (${slotCount} slots):\n  ${shown}")
endif()
message(STATUS "abm.dll exports the eleven decorated names at ordinals 1-11")
