# Checks that the PE headers of each file name Windows 6.0 (Vista), the
# oldest system the build runs on, as operating system and subsystem.
#   cmake -DOBJDUMP=... "-DFILES=a.dll;b.exe" -P check_pe_versions.cmake
foreach(file ${FILES})
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${file}")
  endif()
  foreach(field OSystem Subsystem)
    string(REGEX MATCH "Major${field}Version[ \t]+([0-9]+)" _ "${dump}")
    set(major ${CMAKE_MATCH_1})
    string(REGEX MATCH "Minor${field}Version[ \t]+([0-9]+)" _ "${dump}")
    set(minor ${CMAKE_MATCH_1})
    if(NOT "${major}.${minor}" STREQUAL "6.0")
      message(FATAL_ERROR "${file}: ${field} version ${major}.${minor}, not 6.0")
    endif()
  endforeach()
  message(STATUS "${file}: Windows 6.0")
endforeach()
