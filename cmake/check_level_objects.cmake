# Run before each module links: a translation unit built for a wide CPU level
# must not define weak or unique symbols. The linker keeps one copy of such a
# symbol (an out-of-line std:: template, say), and if it kept the wide one the
# portable code would call it and die on a CPU without that level.
string(REPLACE "|" ";" objects "${OBJECTS}")
foreach(obj IN LISTS objects)
  if(NOT obj MATCHES "_member_sums_avx")
    continue()
  endif()
  execute_process(COMMAND "${NM}" -C --defined-only "${obj}" OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${obj}")
  endif()
  string(REGEX MATCHALL "[^\n]* [WVu] [^\n]*" shared "${symbols}")
  if(shared)
    string(REPLACE ";" "\n  " shared "${shared}")
    message(FATAL_ERROR "${obj} is built for a wide CPU level but defines symbols that may "
                        "stand in for portable copies:\n  ${shared}")
  endif()
endforeach()
