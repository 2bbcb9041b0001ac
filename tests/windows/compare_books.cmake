# Runs the file driver of the Linux build and of the Windows build (under
# Wine) in two fresh directories and requires identical ADDRBOOK.DAT files.
#   cmake -DNATIVE=... -DWINDOWS=... -DWINE=... -DWORK=... -P compare_books.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/linux ${WORK}/windows)
execute_process(COMMAND ${NATIVE} linux WORKING_DIRECTORY ${WORK} RESULT_VARIABLE native)
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${WINEPREFIX} ${WINE}
  ${WINDOWS} windows
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE windows)
if(NOT native EQUAL 0 OR NOT windows EQUAL 0)
  message(FATAL_ERROR "driver failed: linux ${native}, windows ${windows}")
endif()
file(SHA256 ${WORK}/linux/ADDRBOOK.DAT linuxHash)
file(SHA256 ${WORK}/windows/ADDRBOOK.DAT windowsHash)
file(SIZE ${WORK}/linux/ADDRBOOK.DAT size)
if(NOT linuxHash STREQUAL windowsHash)
  message(FATAL_ERROR "the two builds wrote different files")
endif()
message(STATUS "both builds wrote the same ${size}-byte ADDRBOOK.DAT")
