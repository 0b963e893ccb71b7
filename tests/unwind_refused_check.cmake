# The build refuses a compiler whose unwind tables are wrong at some
# instruction of the program. A fresh tree is configured for the
# architecture with that compiler and the program built, checked by the
# given pelvarin-verify: the build must fail with the unwind-table rule's
# message naming the functions, the instructions and the compiler, and
# leave no program behind.
#   cmake -DSOURCE=<source tree> -DOUT=<dir> -DARCH=<ppc64el|aarch64> -DCOMPILER=<clang++>
#         -DBINUTILS=<the architecture's binutils prefix> -DVERIFY=<pelvarin-verify>
#         -P unwind_refused_check.cmake
#
# What each refusal names:
#   ppc64el, clang 16: the rows of the prologue one instruction late (after
#     stdu r1 moved the stack pointer, the row still gives r1 as the frame
#     address), in every function at +0x14; and none for the epilogue (after
#     ld r31 reloaded the caller's frame pointer, the row still computes the
#     frame address from r31), in sig_recursive at its mtlr and blr.
#   aarch64, clang 14: no rows for the epilogue (and none inside the
#     prologue), so that where x29 already holds the caller's frame pointer
#     the table still computes the frame address from it; the fault gdb
#     shows: sig_recursive's last two instructions, where the frame record
#     has been reloaded.
set(line "pelvarin: the unwind table gives")
if(ARCH STREQUAL "ppc64el")
  set(expected "")
  foreach(f advance_two bak_recursive convert_argument foo foo_two inner_one inner_two junction main
            outer_one outer_two release_two sig_recursive wait_and_kill)
    list(APPEND expected "${line} ${f} a wrong caller's frame address at \\+0x14[,\n ]")
  endforeach()
  list(APPEND expected "gives sig_recursive a wrong caller's frame address at \\+0x14, \\+0x80, \\+0x84 \\(is [^\n]*clang version 16[.][^\n]* \\[unwind-rows\\]\n")
elseif(ARCH STREQUAL "aarch64")
  set(expected "${line} sig_recursive a wrong caller's frame address at [^\n]*\\+0x58, \\+0x5c \\(is [^\n]*clang version 14[.][^\n]* \\[unwind-rows\\]\n")
else()
  message(FATAL_ERROR "no refusal known for ARCH '${ARCH}'")
endif()

file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${OUT} -G "Unix Makefiles"
          -DPELVARIN_ARCH=${ARCH} -DCMAKE_CXX_COMPILER=${COMPILER} -DCMAKE_BUILD_TYPE=Debug
          -DPELVARIN_TESTS=OFF -DPELVARIN_VERIFY=${VERIFY}
          -DPELVARIN_GNU_OBJCOPY=${BINUTILS}-objcopy -DPELVARIN_GNU_NM=${BINUTILS}-nm
          -DPELVARIN_GNU_READELF=${BINUTILS}-readelf
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring for ${ARCH} with ${COMPILER} failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${OUT} --target pelvarin -j 2
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "the ${ARCH} program built with ${COMPILER} was accepted:\n${out}")
endif()
foreach(finding IN LISTS expected)
  if(NOT out MATCHES "${finding}")
    message(FATAL_ERROR "the ${ARCH} build with ${COMPILER} failed, but the unwind-table rule did not say "
                        "'${finding}':\n${out}")
  endif()
endforeach()
if(EXISTS ${OUT}/pelvarin OR EXISTS ${OUT}/pelvarin.debug)
  message(FATAL_ERROR "the refused program was left in ${OUT}")
endif()
string(REGEX MATCH "${line} sig_recursive[^\n]*" refused "${out}")
message(STATUS "refused: ${refused}")
