# Writes the completion scripts for bash (abm) and zsh (_abm) as the built
# tool prints them from its command table:
#   cmake -DTOOL=path/to/abm -DOUTPUT=dir -P write_completions.cmake
foreach(shell bash zsh)
  if(shell STREQUAL "bash")
    set(file ${OUTPUT}/abm)
  else()
    set(file ${OUTPUT}/_abm)
  endif()
  execute_process(COMMAND ${TOOL} completion ${shell} OUTPUT_FILE ${file}.new
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} completion ${shell} failed: ${status}")
  endif()
  file(RENAME ${file}.new ${file})
endforeach()
