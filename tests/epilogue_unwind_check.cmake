# The build refuses a compiler whose unwind tables are wrong at some
# instruction of the program: clang 14 for aarch64 writes no rows for the
# epilogue (and none inside the prologue), so that where x29 already holds
# the caller's frame pointer the table still computes the frame address from
# it. A fresh tree is configured with that compiler and the program built:
# the build must fail with the rule's message naming the compiler, and leave
# no program behind.
#   cmake -DSOURCE=<source tree> -DOUT=<dir> -DCOMPILER=<clang++-14>
#         -DOBJCOPY=<aarch64 objcopy> -DNM=<aarch64 nm> -DREADELF=<aarch64 readelf>
#         -P epilogue_unwind_check.cmake
file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${OUT} -G "Unix Makefiles"
          -DPELVARIN_ARCH=aarch64 -DCMAKE_CXX_COMPILER=${COMPILER} -DCMAKE_BUILD_TYPE=Debug
          -DPELVARIN_TESTS=OFF -DPELVARIN_GNU_OBJCOPY=${OBJCOPY} -DPELVARIN_GNU_NM=${NM}
          -DPELVARIN_GNU_READELF=${READELF}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring with ${COMPILER} failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${OUT} --target pelvarin -j 2
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "the program built with ${COMPILER} was accepted:\n${out}")
endif()
# The fault gdb shows: sig_recursive's last two instructions, where the
# frame record has been reloaded.
set(expected "pelvarin: the unwind table gives sig_recursive a wrong caller's frame address at [^\n]*\\+0x58, \\+0x5c \\(is [^\n]*clang version 14[.][^\n]* \\[unwind-rows\\]\n")
if(NOT out MATCHES "${expected}")
  message(FATAL_ERROR "the build with ${COMPILER} failed, but not by the unwind-table rule naming it:\n${out}")
endif()
if(EXISTS ${OUT}/pelvarin OR EXISTS ${OUT}/pelvarin.debug)
  message(FATAL_ERROR "the refused program was left in ${OUT}")
endif()
string(REGEX MATCH "pelvarin: the unwind table gives sig_recursive[^\n]*" line "${out}")
message(STATUS "refused: ${line}")
