# The tool's import readers and what they stand on: the lists that the
# tool's rooms and the readers' fuzz target both build.
set(ABM_TOOL_TEXT_SOURCES text/text.cpp)
set(ABM_TOOL_SYSTEM_SOURCES system/terminal.cpp)
if(WIN32)
  list(APPEND ABM_TOOL_SYSTEM_SOURCES system/system_win32.cpp)
else()
  list(APPEND ABM_TOOL_SYSTEM_SOURCES system/system_posix.cpp)
endif()
set(ABM_TOOL_EXCHANGE_READER_SOURCES exchange/entry.cpp exchange/input.cpp
  exchange/import_record.cpp exchange/csv_reader.cpp exchange/vcard_reader.cpp
  exchange/json_reader.cpp exchange/formats.cpp)
list(TRANSFORM ABM_TOOL_TEXT_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM ABM_TOOL_SYSTEM_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM ABM_TOOL_EXCHANGE_READER_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
set(ABM_TOOL_READER_SOURCES ${ABM_TOOL_EXCHANGE_READER_SOURCES} ${ABM_TOOL_SYSTEM_SOURCES}
  ${ABM_TOOL_TEXT_SOURCES})
