# defined_symbols(<nm flags> <file> <type letters> <out list>): the demangled
# names that `nm <flags> --defined-only` lists for <file> with one of the
# given symbol types.
function(defined_symbols flags file types out)
  execute_process(COMMAND nm ${flags} --defined-only -C ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${file}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-f]+ [${types}] (.*)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
