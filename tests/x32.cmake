# The tests of the x32 build (x86_64 code with 32-bit pointers). What reads
# the built files runs here as on x86_64: the build rules and the variants'
# files. What runs the program needs a kernel that runs x32 programs
# (CONFIG_X86_X32_ABI, and on Debian's kernels syscall.x32=y on the command
# line): where this one refuses them (an exec fails with ENOEXEC) those
# tests are skipped with that reason outside CI, and fail under CI=true.

# pelvarin_add_x32_test(<name> <binary> [ARGS <arg>...] [LABELS <l>...]):
# as pelvarin_add_test, with the program under test in PELVARIN.
function(pelvarin_add_x32_test name binary)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ARGS;LABELS")
  add_test(NAME ${name}.x32 COMMAND ${binary} ${arg_ARGS})
  set_tests_properties(${name}.x32 PROPERTIES
    ENVIRONMENT "PELVARIN=${program_for_x32}"
    LABELS "${arg_LABELS}"
    RESOURCE_LOCK pelvarin_cpu
    FIXTURES_REQUIRED pelvarin_runs)
endfunction()

pelvarin_test_binary(build_rules_test)
pelvarin_add_x32_test(build_rules build_rules_test LABELS build)

# The variants, checked on the files as on x86.
pelvarin_add_variants_files_test()

# The command line and the signal, run natively where the kernel runs x32
# programs: the dynamic loader of x32, itself an x32 program, is tried
# first.
set(x32_probe [=[
if ! /libx32/ld-linux-x32.so.2 --help >/dev/null 2>&1; then
  echo "skipped: this kernel runs no x32 programs (Debian's needs syscall.x32=y)"
  if [ "$CI" = true ]; then exit 1; fi
  exit 77
fi
exec "$@"]=])
foreach(test command_line signal)
  pelvarin_test_binary(${test}_test)
  add_test(NAME ${test}.x32 COMMAND sh -c "${x32_probe}" sh $<TARGET_FILE:${test}_test>)
  set_tests_properties(${test}.x32 PROPERTIES
    ENVIRONMENT "PELVARIN=${program_for_x32}"
    SKIP_RETURN_CODE 77
    RESOURCE_LOCK pelvarin_cpu
    FIXTURES_REQUIRED pelvarin_runs)
endforeach()

# Last: nothing the tests started is still running.
add_test(NAME no_leftovers
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/no_leftovers.cmake)
set_tests_properties(no_leftovers PROPERTIES FIXTURES_CLEANUP pelvarin_runs)
