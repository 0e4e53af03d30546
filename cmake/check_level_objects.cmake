# Checks that keep the module importable on any x86-64 CPU.
#
# MODE=symbols, on the objects a module links: a translation unit built for a wide CPU
# level must not define weak or unique symbols. The linker keeps one copy of
# such a symbol (an out-of-line std:: template, say), and if it kept the wide
# one the portable code would call it and die on a CPU without that level.
#
# MODE=instructions, after it links: every AVX instruction (VEX or EVEX
# encoded, mnemonics starting with v) in the module comes from those level
# objects, so no portable code was compiled with a wider -m flag.
if(NOT NM OR NOT OBJDUMP)
  message(WARNING "nm or objdump not found: the CPU-level checks are skipped")
  return()
endif()
string(REPLACE "|" ";" objects "${OBJECTS}")
set(level_objects "")
foreach(obj IN LISTS objects)
  if(obj MATCHES "_level_avx")
    list(APPEND level_objects "${obj}")
  endif()
endforeach()

function(avx_instruction_count file out)
  execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${file}" OUTPUT_VARIABLE text
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${file}")
  endif()
  string(REGEX MATCHALL "\tv[a-z0-9]+[ \n]" found "${text}")
  list(LENGTH found n)
  set(${out} ${n} PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "symbols")
  foreach(obj IN LISTS level_objects)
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
elseif(MODE STREQUAL "instructions")
  set(expected 0)
  foreach(obj IN LISTS level_objects)
    avx_instruction_count("${obj}" n)
    math(EXPR expected "${expected} + ${n}")
  endforeach()
  avx_instruction_count("${MODULE}" found)
  if(NOT found EQUAL expected)
    message(FATAL_ERROR "${MODULE} holds ${found} AVX instructions, but the CPU-level objects "
                        "hold ${expected}: code outside _level_<name>.cpp was built for a "
                        "wider CPU than plain x86-64")
  endif()
else()
  message(FATAL_ERROR "MODE must be symbols or instructions")
endif()
