# The tests of the armhf build, made on x86_64 as aarch64's are
# (tests/aarch64.cmake): the build rules run on the built files in the
# build itself (pelvarin-verify); what runs the program runs it under
# qemu-user: the command line and the signal.

# pelvarin_add_armhf_test(<name> <binary> [ARGS <arg>...] [LABELS <l>...]):
# as pelvarin_add_test, with the program under test in PELVARIN.
function(pelvarin_add_armhf_test name binary)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ARGS;LABELS")
  add_test(NAME ${name}.armhf COMMAND ${binary} ${arg_ARGS})
  set_tests_properties(${name}.armhf PROPERTIES
    ENVIRONMENT "PELVARIN=${program_for_armhf}"
    LABELS "${arg_LABELS}"
    RESOURCE_LOCK pelvarin_cpu
    FIXTURES_REQUIRED pelvarin_runs)
endfunction()

pelvarin_test_binary(build_rules_test)
pelvarin_add_armhf_test(build_rules build_rules_test LABELS build)
set_property(TEST build_rules.armhf APPEND PROPERTY ENVIRONMENT "PELVARIN_VARIANTS=${variants_under_test}")

# The variants, checked on the files as on x86.
pelvarin_add_variants_files_test()

# The exidx and thumb variants, by readelf.
add_test(NAME variants_readelf
  COMMAND ${CMAKE_COMMAND} -DREADELF=${PELVARIN_GNU_READELF} -DVARIANTS=${variants_under_test}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/armhf_variants_readelf.cmake)
set_tests_properties(variants_readelf PROPERTIES LABELS build)

# Last: nothing the tests started is still running.
add_test(NAME no_leftovers
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/no_leftovers.cmake)
set_tests_properties(no_leftovers PROPERTIES FIXTURES_CLEANUP pelvarin_runs)

# The command line and the signal, under qemu-user.
find_program(PELVARIN_QEMU_ARM qemu-arm REQUIRED)
pelvarin_test_binary(command_line_emulated_test)
pelvarin_add_armhf_test(command_line command_line_emulated_test ARGS --gtest_filter=-*Signal*)
pelvarin_add_armhf_test(signal command_line_emulated_test ARGS --gtest_filter=*Signal*)
set_property(TEST command_line.armhf signal.armhf APPEND PROPERTY
             ENVIRONMENT "PELVARIN_EMULATOR=${PELVARIN_QEMU_ARM}")
