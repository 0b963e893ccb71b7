# The tests of the aarch64 build, made on x86_64. What reads the built files
# runs here as on x86: the build rules and the packages. What runs the
# program runs it under qemu-user: the command line and the signal. Nothing
# here reads a live stack: qemu-user's gdbstub neither stops the other
# threads nor reports their registers, and this machine's ptrace cannot
# attach to an aarch64 process; the live stacks are read in a booted arm64
# guest.

# pelvarin_add_aarch64_test(<name> <binary> [ARGS <arg>...] [LABELS <l>...]):
# as pelvarin_add_test, with the program under test in PELVARIN.
function(pelvarin_add_aarch64_test name binary)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ARGS;LABELS")
  add_test(NAME ${name}.aarch64 COMMAND ${binary} ${arg_ARGS})
  set_tests_properties(${name}.aarch64 PROPERTIES
    ENVIRONMENT "PELVARIN=${program_for_aarch64}"
    LABELS "${arg_LABELS}"
    RESOURCE_LOCK pelvarin_cpu
    FIXTURES_REQUIRED pelvarin_runs)
endfunction()

pelvarin_test_binary(build_rules_test)
pelvarin_add_aarch64_test(build_rules build_rules_test LABELS build)

# The variants, checked on the files as on x86.
pelvarin_add_variants_files_test()

# The arm64 packages: fields, file lists, lintian, and their dependencies
# resolved by apt for arm64.
pelvarin_add_package_check()

# Last: nothing the tests started is still running.
add_test(NAME no_leftovers
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/no_leftovers.cmake)
set_tests_properties(no_leftovers PROPERTIES FIXTURES_CLEANUP pelvarin_runs)

# A compiler whose unwind tables miss the epilogue is refused by the build.
find_program(PELVARIN_CLANG14 clang++-14 REQUIRED)
add_test(NAME build_rules.epilogue_unwind
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DOUT=${CMAKE_CURRENT_BINARY_DIR}/clang-14
          -DCOMPILER=${PELVARIN_CLANG14} -DOBJCOPY=${PELVARIN_GNU_OBJCOPY} -DNM=${PELVARIN_GNU_NM}
          -DREADELF=${PELVARIN_GNU_READELF} -P ${CMAKE_CURRENT_SOURCE_DIR}/epilogue_unwind_check.cmake)
set_tests_properties(build_rules.epilogue_unwind PROPERTIES LABELS build)

# The command line and the signal, under qemu-user.
find_program(PELVARIN_QEMU_AARCH64 qemu-aarch64 REQUIRED)
pelvarin_test_binary(command_line_emulated_test)
pelvarin_add_aarch64_test(command_line command_line_emulated_test ARGS --gtest_filter=-*Signal*)
pelvarin_add_aarch64_test(signal command_line_emulated_test ARGS --gtest_filter=*Signal*)
set_property(TEST command_line.aarch64 signal.aarch64 APPEND PROPERTY
             ENVIRONMENT "PELVARIN_EMULATOR=${PELVARIN_QEMU_AARCH64}")
# What .ci/flag-matrix holds an aarch64 build under a user's flags to.
set_property(TEST build_rules.aarch64 variants_files command_line.aarch64 signal.aarch64 no_leftovers
             APPEND PROPERTY LABELS flags)
# The scenes' command lines and signals, likewise (their stacks are not
# read under qemu-user).
pelvarin_test_binary(scenes_test)
foreach(scene IN LISTS PELVARIN_SCENES)
  add_test(NAME scenes.${scene}.aarch64 COMMAND scenes_test)
  set_tests_properties(scenes.${scene}.aarch64 PROPERTIES
    ENVIRONMENT "PELVARIN_SCENE=$<TARGET_FILE:pelvarin-scene-${scene}>;PELVARIN_SCENE_NAME=${scene};PELVARIN_SCENE_EXPORTS=${PROJECT_SOURCE_DIR}/scenes/${scene}.exports;PELVARIN_EMULATOR=${PELVARIN_QEMU_AARCH64}"
    RESOURCE_LOCK pelvarin_cpu
    FIXTURES_REQUIRED pelvarin_runs)
endforeach()

# Where a frame-pointer walk is blind, and pelvarin-check's placing of pcs
# there, read from the files.
pelvarin_test_binary(aarch64_places_test)
add_dependencies(aarch64_places_test pelvarin-check)
add_test(NAME check.places.aarch64 COMMAND aarch64_places_test)
# pelvarin-check is the shipped one, for arm64: it runs under qemu-user.
set_tests_properties(check.places.aarch64 PROPERTIES
  ENVIRONMENT "PELVARIN=${program_for_aarch64};PELVARIN_CHECK=$<TARGET_FILE:pelvarin-check>;PELVARIN_EMULATOR=${PELVARIN_QEMU_AARCH64};PELVARIN_VARIANTS=${variants_under_test}")
