# The ppc64el preset configures and its build is refused by the
# unwind-table rule: clang 16 for 64-bit POWER writes the rows of the
# prologue one instruction late (after stdu r1 moved the stack pointer,
# the row still gives r1 as the frame address) and none for the epilogue
# (after ld r31 reloaded the caller's frame pointer, the row still computes
# the frame address from r31). A fresh tree is configured as the preset is
# and the program built, checked by this tree's pelvarin-verify: the build
# must fail with the rule's message naming each function and instruction,
# and leave no program behind.
#   cmake -DSOURCE=<source tree> -DOUT=<dir> -DVERIFY=<pelvarin-verify> -P ppc64el_refused_check.cmake
file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${OUT} -G "Unix Makefiles"
          -DPELVARIN_ARCH=ppc64el -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug
          -DPELVARIN_TESTS=OFF -DPELVARIN_VERIFY=${VERIFY}
          -DPELVARIN_GNU_OBJCOPY=powerpc64le-linux-gnu-objcopy -DPELVARIN_GNU_NM=powerpc64le-linux-gnu-nm
          -DPELVARIN_GNU_READELF=powerpc64le-linux-gnu-readelf
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring for ppc64el failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${OUT} --target pelvarin -j 2
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "the ppc64el program was accepted:\n${out}")
endif()
# Every function at the instruction after its stdu (+0x14), and the
# functions that return at their last two instructions (mtlr, blr).
foreach(f advance_two bak_recursive convert_argument foo foo_two inner_one inner_two junction main
          outer_one outer_two release_two sig_recursive wait_and_kill)
  if(NOT out MATCHES "pelvarin: the unwind table gives ${f} a wrong caller's frame address at \\+0x14[,\n ]")
    message(FATAL_ERROR "the ppc64el build failed, but the unwind-table rule did not name ${f} at +0x14:\n${out}")
  endif()
endforeach()
if(NOT out MATCHES "gives sig_recursive a wrong caller's frame address at \\+0x14, \\+0x80, \\+0x84 \\(is [^\n]*clang version 16[.][^\n]* \\[unwind-rows\\]\n")
  message(FATAL_ERROR "the unwind-table rule did not name sig_recursive's epilogue:\n${out}")
endif()
if(EXISTS ${OUT}/pelvarin OR EXISTS ${OUT}/pelvarin.debug)
  message(FATAL_ERROR "the refused program was left in ${OUT}")
endif()
string(REGEX MATCH "pelvarin: the unwind table gives sig_recursive[^\n]*" line "${out}")
message(STATUS "refused: ${line}")
