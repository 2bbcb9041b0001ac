# The tool's name and text rules, conversions and import readers: the list
# that the tool and the readers' fuzz target both build.
set(ABM_TOOL_READER_SOURCES entry.cpp text.cpp input.cpp import_record.cpp csv_reader.cpp
  vcard_reader.cpp json_reader.cpp)
if(WIN32)
  list(APPEND ABM_TOOL_READER_SOURCES system_win32.cpp)
else()
  list(APPEND ABM_TOOL_READER_SOURCES system_posix.cpp)
endif()
list(TRANSFORM ABM_TOOL_READER_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
