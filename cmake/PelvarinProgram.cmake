# pelvarin_program(<target> ARCH <i386|x86_64|aarch64|armhf|x32|ppc64el> [OUTPUT_DIR <dir>] [VARIANT <name>]
#                  [NAME <file name>] [SOURCES <file>...] [EXPORTS <file>] [SCENE <name>])
#
# Builds one pelvarin executable for one word size, or, with NAME, SOURCES,
# EXPORTS and SCENE, another target program of the project (a scene,
# scenes/) under the same guarantees. This is where every
# guarantee about frames, symbols and debug information is made. The options
# are the target's own, so they come after CMAKE_CXX_FLAGS, LDFLAGS and the
# build type's flags on every command line: none of those can undo them.
# What no option can undo (-pg, the linker's -s, a future flag) the build
# finds on the built files: pelvarin-verify runs every build rule on them
# and removes them with a message if a guarantee is broken.
#
# VARIANT <name>: one of cmake/PelvarinVariants.cmake, whose options come
# after these and whose commands replace the split into executable and
# debug file below.
#
# NAME: the executable's file name (pelvarin), its debug file <NAME>.debug.
# SOURCES: its sources (src/'s three units). EXPORTS: its export list, the
# names of its dynamic symbol table (src/exports.list). SCENE: the scene
# whose rules pelvarin-verify holds the built files to (picture/scene_rules),
# instead of pelvarin's; a scene's sources may break one guarantee on
# purpose, by options of their own, where the scene says so.
#
# UNVERIFIED: the files are split but not checked, for the tests' broken
# builds that the checks must refuse.
include(CheckCXXCompilerFlag)

# The negations only one of the compilers (GCC or Clang) or one of the
# architectures knows: each is used where the compiler accepts it for the
# target, so the check runs with the target's own flags (clang accepts
# -mfunction-return=keep for x86 and refuses it for aarch64). The result is
# cached per option and target.
function(pelvarin_supported_options out_var target_flags)
  set(supported "")
  string(MAKE_C_IDENTIFIER "${target_flags}" target_id)
  set(CMAKE_REQUIRED_FLAGS "${target_flags}")
  foreach(option IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "PELVARIN_CXX_HAS${option}_FOR${target_id}" check_var)
    check_cxx_compiler_flag("${option}" ${check_var})
    if(${check_var})
      list(APPEND supported "${option}")
    endif()
  endforeach()
  set(${out_var} "${supported}" PARENT_SCOPE)
endfunction()

# The architectures, each defined once by pelvarin_define_arch: how its
# program is built on this x86 machine, and what reads its files.
#   TARGET <option>       the compile and link option that selects it
#   CLANG                 only clang builds it (for another target than the
#                         machine's, by --target)
#   LINKER <option>       the linker option (none: the compiler's default)
#   BINUTILS <prefix>     the GNU binutils that read and split its files
#                         (<prefix>-objcopy; none: the build machine's,
#                         CMAKE_OBJCOPY), and the sign that the build
#                         machine's tools read none of its code
#   POSITION <fixed|pie|default>  its default build position-dependent,
#                         position-independent, or as the compiler builds
#                         for the target
#   PINS <option>...      compile options of its own that hold its frames to
#                         the form the build rules read
#   NO_PATCH_AREA         the compiler knows no patch area for it and refuses
#                         -fpatchable-function-entry, with any count
#   OTHER_WIDTH <arch>    the same code of the other word size, whose program
#                         its tests build beside its own (tests/)
#   QEMU_USER <program>   the qemu-user that runs its code on this machine
#                         (none: it runs natively)
#   REFUSED               its build is refused by the build rules: no tests
set(PELVARIN_ARCHES "")
function(pelvarin_define_arch arch)
  cmake_parse_arguments(PARSE_ARGV 1 _pa "CLANG;NO_PATCH_AREA;REFUSED" "TARGET;LINKER;BINUTILS;POSITION;OTHER_WIDTH;QEMU_USER" "PINS")
  if(_pa_UNPARSED_ARGUMENTS OR NOT _pa_TARGET OR NOT _pa_POSITION MATCHES "^(fixed|pie|default)$")
    message(FATAL_ERROR "pelvarin_define_arch ${arch}: '${ARGN}'")
  endif()
  foreach(field CLANG NO_PATCH_AREA REFUSED TARGET LINKER BINUTILS POSITION OTHER_WIDTH QEMU_USER PINS)
    set(PELVARIN_ARCH_${arch}_${field} "${_pa_${field}}" PARENT_SCOPE)
  endforeach()
  set(PELVARIN_ARCHES ${PELVARIN_ARCHES} ${arch} PARENT_SCOPE)
endfunction()

# Position-dependent code on i386: position-independent code calls a
# frameless PC thunk from nearly every function, a frame that is not the
# program's and that hides its caller from a frame-pointer walk. The other
# architectures address relative to the pc (x86_64's %rip, aarch64's adrp)
# without a call: they stay position-independent, as the distributions'
# compilers build by default, so that symbol values are offsets from the
# load base (-fno-pie -no-pie in the flags would make a fixed-address file);
# aarch64 as clang builds it for the target, which is position-independent.
pelvarin_define_arch(i386 TARGET -m32 POSITION fixed OTHER_WIDTH x86_64)
pelvarin_define_arch(x86_64 TARGET -m64 POSITION pie OTHER_WIDTH i386)
# Built on x86 by clang for the aarch64 target against Debian's arm64
# libraries (multiarch), and linked by lld: GNU ld for aarch64 would export
# the section symbols .init and .data, and Debian's GCC cross compiler
# cannot be installed beside the i386 preset's g++-multilib. Its pin: no
# return-address signing nor landing pads (paciasp/autiasp, bti), which its
# kernels and -cpu max enable: a signed return address carries its
# signature in the top bits of every saved x30, so that a plain
# frame-pointer walk reads no address there, and paciasp and bti lengthen
# the stretch where it is blind. Debian's arm64 C library signs none of its
# own either.
pelvarin_define_arch(aarch64 TARGET --target=aarch64-linux-gnu CLANG LINKER -fuse-ld=lld
                     BINUTILS aarch64-linux-gnu POSITION default PINS -mbranch-protection=none
                     QEMU_USER qemu-aarch64)
# 32-bit Arm (Debian's armhf), built as aarch64 is. The instruction set is
# pinned to ARM code, whatever the compiler's default for the target
# (-mthumb in CXXFLAGS would move the frame pointer to r7, where Thumb code,
# the thumb variant's, keeps it): the frame pointer is r11 (fp) and a frame
# is push {fp, lr}; mov fp, sp. Unwind tables are EHABI's
# .ARM.exidx/.ARM.extab in the executable; -g writes the CFI of every
# instruction into .debug_frame, which the split moves into the debug file.
pelvarin_define_arch(armhf TARGET --target=arm-linux-gnueabihf CLANG LINKER -fuse-ld=lld
                     BINUTILS arm-linux-gnueabihf POSITION pie PINS -marm NO_PATCH_AREA QEMU_USER qemu-arm)
# x32: x86_64 code and registers with 32-bit pointers, built by clang for
# the x32 target against the x32 libraries g++-multilib brings, and linked
# by GNU ld (lld 16's x32 PIE link fails); the build machine's binutils read
# it.
pelvarin_define_arch(x32 TARGET --target=x86_64-linux-gnux32 CLANG LINKER -fuse-ld=bfd POSITION pie)
# 64-bit POWER, little-endian: configured and built as aarch64 is, to be
# refused. clang 16 writes no unwind rows for the epilogue (after the
# reload of r31, the table still computes the frame address from it), and
# the build stops with the unwind-table rule's message naming each function
# and instruction (doc/building.md).
pelvarin_define_arch(ppc64el TARGET --target=powerpc64le-linux-gnu CLANG LINKER -fuse-ld=lld
                     BINUTILS powerpc64le-linux-gnu POSITION pie NO_PATCH_AREA REFUSED)

# pelvarin_arch_options(<arch> <word size var> <linker var> <objcopy var>):
# the option that builds for one architecture (compile and link), the
# linker option, and the objcopy that reads its files.
function(pelvarin_arch_options arch word_size_var linker_var objcopy_var)
  if(NOT arch IN_LIST PELVARIN_ARCHES)
    list(JOIN PELVARIN_ARCHES ", " known)
    message(FATAL_ERROR "pelvarin_program: ARCH must be one of ${known}, not '${arch}'")
  endif()
  if(PELVARIN_ARCH_${arch}_CLANG AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "pelvarin: the ${arch} build needs clang (${PELVARIN_ARCH_${arch}_TARGET}), "
                        "not ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER}")
  endif()
  set(objcopy ${CMAKE_OBJCOPY})
  if(PELVARIN_ARCH_${arch}_BINUTILS)
    string(TOUPPER ${arch} upper)
    find_program(PELVARIN_${upper}_OBJCOPY ${PELVARIN_ARCH_${arch}_BINUTILS}-objcopy REQUIRED)
    set(objcopy ${PELVARIN_${upper}_OBJCOPY})
  endif()
  set(${word_size_var} ${PELVARIN_ARCH_${arch}_TARGET} PARENT_SCOPE)
  set(${linker_var} ${PELVARIN_ARCH_${arch}_LINKER} PARENT_SCOPE)
  set(${objcopy_var} ${objcopy} PARENT_SCOPE)
endfunction()

function(pelvarin_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "UNVERIFIED" "ARCH;OUTPUT_DIR;VARIANT;NAME;EXPORTS;SCENE" "SOURCES")
  if(NOT arg_NAME)
    set(arg_NAME pelvarin)
  endif()
  if(NOT arg_SOURCES)
    set(arg_SOURCES
      ${PROJECT_SOURCE_DIR}/src/published.cpp
      ${PROJECT_SOURCE_DIR}/src/main_thread.cpp
      ${PROJECT_SOURCE_DIR}/src/workers.cpp)
  endif()
  if(NOT arg_EXPORTS)
    set(arg_EXPORTS ${PROJECT_SOURCE_DIR}/src/exports.list)
  endif()
  pelvarin_arch_options(${arg_ARCH} word_size linker objcopy)
  if(NOT arg_OUTPUT_DIR)
    set(arg_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()

  add_executable(${target} ${arg_SOURCES})
  # The groups pelvarin_programs and pelvarin_scenes (CMakeLists.txt): every
  # checked build of pelvarin (each word size's, each variant) and every scene.
  if(arg_SCENE AND NOT arg_UNVERIFIED)
    set_property(GLOBAL APPEND PROPERTY PELVARIN_GROUP_scenes ${target})
  elseif(NOT arg_UNVERIFIED)
    set_property(GLOBAL APPEND PROPERTY PELVARIN_GROUP_programs ${target})
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${arg_NAME}
    RUNTIME_OUTPUT_DIRECTORY ${arg_OUTPUT_DIR}
    # Link-time optimisation would recompile the program without the
    # options below.
    INTERPROCEDURAL_OPTIMIZATION OFF
    # Compiled by the compiler itself, never taken from a compiler cache
    # shared between build trees (CI's ccache): its debug information names
    # the folder and the paths it was built from.
    CXX_COMPILER_LAUNCHER ""
    LINK_DEPENDS ${arg_EXPORTS})

  target_compile_options(${target} PRIVATE
    # The word size of this build (on aarch64, the target).
    ${word_size}
    -Wall -Wextra -Wpedantic
    # Every function is an observed frame and every access an observed
    # access: optimisation could only shrink-wrap, reschedule or drop frame
    # setup, inline, clone, or turn calls into jumps and recursion into loops.
    -O0
    # Every function sets up its frame pointer, leaf functions included, so a
    # frame-pointer walk finds every caller. On aarch64 that is a frame
    # record: x29 and x30 stored together and x29 pointed at them, by the
    # first two instructions (16-byte frames: stp x29, x30, [sp, #-16]!;
    # mov x29, sp) or three (sub sp; stp x29, x30, [sp, #N]; add x29, sp, #N);
    # it is reloaded by an ldp followed by the ret, or by add sp and the ret.
    -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer
    # No call in tail position may become a jump (on aarch64 a b instead of
    # a bl, which also leaves x30 the caller's).
    -fno-optimize-sibling-calls
    # No function may disappear into its caller.
    -fno-inline
    # Unwind entries exact at every instruction, not only at call sites. The
    # build rules hold each row against the code, so a compiler whose rows
    # are wrong somewhere (clang 14 for aarch64 writes none for the
    # epilogue) is refused.
    -funwind-tables -fasynchronous-unwind-tables
    # Full debug information, for the separate debug file, on every build type.
    -g
    # ... in the form the debug file promises: DWARF 5, uncompressed
    # (-gdwarf-4 or -gz in CXXFLAGS would change it; the variants that
    # differ in this have their own options, after these).
    -gdwarf-5 -gz=none
    # ... in the debug file itself: split DWARF would leave only skeletons
    # there and the rest in .dwo files of the build tree, lost on install.
    -gno-split-dwarf
    # Instrumentation would add calls and frames of its own.
    -fno-sanitize=all
    # Optimisation at link time would ignore everything above.
    -fno-lto
    # No no-ops before the frame is set up (a patch area would lengthen the
    # stretch where a frame-pointer walk is blind; on aarch64 the no-ops come
    # before the stp of the frame record), where the compiler knows a patch
    # area for the architecture (NO_PATCH_AREA above).
    $<$<NOT:$<BOOL:${PELVARIN_ARCH_${arg_ARCH}_NO_PATCH_AREA}>>:-fpatchable-function-entry=0>
    # No stack check and __morestack call before the frame is set up.
    -fno-split-stack
    # No endbr32/endbr64 at entry (Ubuntu's and Fedora's compilers add them
    # by default): a frame-pointer walk is blind for the same two
    # instructions, push and mov, on every distribution. (x86 only; clang
    # accepts and ignores it for aarch64, whose landing pads, bti, are
    # pinned off below.)
    -fcf-protection=none
    # Library calls go through the PLT, as direct calls that observers and
    # the build rules name (-fno-plt makes them calls through memory; on
    # aarch64 a bl to the PLT entry either way, with clang).
    -fplt
    # The architecture's own pins (pelvarin_define_arch above): on aarch64
    # no return-address signing nor landing pads, on armhf ARM code.
    ${PELVARIN_ARCH_${arg_ARCH}_PINS}
    # The published names stay exportable (hidden ones cannot be).
    -fvisibility=default
    # No fortified library calls (Debian's CPPFLAGS and Ubuntu's compiler
    # ask for them); besides, glibc versions that warn at -O0 that
    # _FORTIFY_SOURCE needs optimisation would fail a build with warnings
    # as errors.
    -U_FORTIFY_SOURCE)
  # GCC only: its entry and exit hooks of -finstrument-functions; return and
  # indirect-branch thunks, which would end functions in a jump rather than
  # their own ret; register zeroing between the frame teardown and the ret.
  # Clang only: its own profiling counters. Clang knows no negation of
  # -finstrument-functions: with Clang that flag is refused by the check of
  # the built files. The thunks are x86's: clang refuses their negations
  # for aarch64, which has no such thunks.
  pelvarin_supported_options(compiler_pins "${word_size}"
    -fno-instrument-functions
    -mfunction-return=keep -mindirect-branch=keep
    -fzero-call-used-regs=skip
    -fno-profile-instr-generate)
  target_compile_options(${target} PRIVATE ${compiler_pins})
  target_link_options(${target} PRIVATE
    ${word_size} ${linker}
    -fno-sanitize=all
    -fno-lto
    # The linker keeps the debug sections as compiled (-gz or
    # -Wl,--compress-debug-sections in LDFLAGS would compress them).
    -gz=none -Wl,--compress-debug-sections=none
    # At link time -fsplit-stack would wrap pthread_create and add the
    # split-stack runtime.
    -fno-split-stack
    # Export the published variables and the two start functions and no
    # other symbol of the program's own (on i386 the C runtime adds its
    # _IO_stdin_used). The thread handles are as wide as the word: 8 bytes
    # on x86_64 and aarch64.
    -Wl,--dynamic-list=${arg_EXPORTS}
    # Debuggers and elfutils find the debug file by this id.
    -Wl,--build-id=sha1
    # Only the C library is used; no C++ runtime is loaded.
    -Wl,--as-needed
    # Only the export list is exported (-rdynamic would export everything).
    -Wl,--no-export-dynamic
    # Unwinders find .eh_frame by its index.
    -Wl,--eh-frame-hdr)
  # Position-dependent or not, as the architecture's definition says why.
  if(PELVARIN_ARCH_${arg_ARCH}_POSITION STREQUAL "fixed")
    target_compile_options(${target} PRIVATE -fno-pic -fno-pie)
    target_link_options(${target} PRIVATE -no-pie)
  elseif(PELVARIN_ARCH_${arg_ARCH}_POSITION STREQUAL "pie")
    target_compile_options(${target} PRIVATE -fPIE)
    target_link_options(${target} PRIVATE -pie)
  endif()

  if(arg_VARIANT)
    pelvarin_variant(${target} ${arg_VARIANT} ${arg_OUTPUT_DIR})
    return()
  endif()

  # The executable carries neither a static symbol table nor debug sections;
  # they go into pelvarin.debug beside it, which it names by a debug link
  # holding that file's CRC. The build id and .eh_frame stay.
  set(exe ${arg_NAME})
  set(debug ${arg_NAME}.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${objcopy} --only-keep-debug ${exe} ${debug}
    COMMAND ${objcopy} --strip-all --add-gnu-debuglink=${debug} ${exe}
    WORKING_DIRECTORY ${arg_OUTPUT_DIR}
    BYPRODUCTS ${arg_OUTPUT_DIR}/${debug}
    VERBATIM)

  # Before the target counts as built, every build rule runs on the two
  # files; if one is broken the build fails, naming the guarantee and the
  # flag that likely broke it, and removes both so that no later build finds
  # a broken target up to date. (Variants, which change some of these
  # guarantees on purpose, have returned above.)
  if(arg_UNVERIFIED)
    return()
  endif()
  add_dependencies(${target} pelvarin-verify)
  set(rules "")
  if(arg_SCENE)
    set(rules --scene ${arg_SCENE} ${arg_EXPORTS})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND pelvarin-verify --remove-if-broken ${rules} ${exe} ${debug}
    WORKING_DIRECTORY ${arg_OUTPUT_DIR}
    VERBATIM)
endfunction()
