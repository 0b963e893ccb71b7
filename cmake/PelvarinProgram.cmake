# pelvarin_program(<target> ARCH <i386|x86_64> [OUTPUT_DIR <dir>] [VARIANT <name>])
#
# Builds one pelvarin executable for one word size. This is where every
# guarantee about frames, symbols and debug information is made. The options
# are the target's own, so they come after CMAKE_CXX_FLAGS and the build
# type's flags on every command line: neither can undo them.
#
# VARIANT <name>: one of cmake/PelvarinVariants.cmake, whose options come
# after these and whose commands replace the split into executable and
# debug file below.
function(pelvarin_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ARCH;OUTPUT_DIR;VARIANT" "")
  if(arg_ARCH STREQUAL "i386")
    set(word_size -m32)
  elseif(arg_ARCH STREQUAL "x86_64")
    set(word_size -m64)
  else()
    message(FATAL_ERROR "pelvarin_program: ARCH must be i386 or x86_64, not '${arg_ARCH}'")
  endif()
  if(NOT arg_OUTPUT_DIR)
    set(arg_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()

  add_executable(${target}
    ${PROJECT_SOURCE_DIR}/src/published.cpp
    ${PROJECT_SOURCE_DIR}/src/main_thread.cpp
    ${PROJECT_SOURCE_DIR}/src/workers.cpp)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME pelvarin
    RUNTIME_OUTPUT_DIRECTORY ${arg_OUTPUT_DIR}
    # Link-time optimisation would recompile the program without the
    # options below.
    INTERPROCEDURAL_OPTIMIZATION OFF
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/exports.list)

  target_compile_options(${target} PRIVATE
    # The word size of this build.
    ${word_size}
    -Wall -Wextra -Wpedantic
    # Every function is an observed frame and every access an observed
    # access: optimisation could only shrink-wrap, reschedule or drop frame
    # setup, inline, clone, or turn calls into jumps and recursion into loops.
    -O0
    # Every function sets up its frame pointer, leaf functions included, so a
    # frame-pointer walk finds every caller.
    -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer
    # No call in tail position may become a jump.
    -fno-optimize-sibling-calls
    # No function may disappear into its caller.
    -fno-inline
    # Unwind entries exact at every instruction, not only at call sites.
    -funwind-tables -fasynchronous-unwind-tables
    # Full debug information, for the separate debug file, on every build type.
    -g
    # Instrumentation would add calls and frames of its own.
    -fno-sanitize=all
    # Optimisation at link time would ignore everything above.
    -fno-lto)
  target_link_options(${target} PRIVATE
    ${word_size}
    -fno-sanitize=all
    -fno-lto
    # Export the published variables and the two start functions and no
    # other symbol of the program's own (on i386 the C runtime adds its
    # _IO_stdin_used).
    -Wl,--dynamic-list=${PROJECT_SOURCE_DIR}/src/exports.list
    # Debuggers and elfutils find the debug file by this id.
    -Wl,--build-id=sha1
    # Only the C library is used; no C++ runtime is loaded.
    -Wl,--as-needed)
  if(arg_ARCH STREQUAL "i386")
    # Position-dependent code on i386: position-independent code calls a
    # frameless PC thunk from nearly every function, a frame that is not
    # the program's and that hides its caller from a frame-pointer walk.
    target_compile_options(${target} PRIVATE -fno-pie)
    target_link_options(${target} PRIVATE -no-pie)
  endif()

  if(arg_VARIANT)
    pelvarin_variant(${target} ${arg_VARIANT} ${arg_OUTPUT_DIR})
    return()
  endif()

  # The executable carries neither a static symbol table nor debug sections;
  # they go into pelvarin.debug beside it, which it names by a debug link
  # holding that file's CRC. The build id and .eh_frame stay.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug pelvarin pelvarin.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=pelvarin.debug pelvarin
    WORKING_DIRECTORY ${arg_OUTPUT_DIR}
    BYPRODUCTS ${arg_OUTPUT_DIR}/pelvarin.debug
    VERBATIM)
endfunction()
