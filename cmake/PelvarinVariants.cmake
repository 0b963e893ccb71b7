# The variants of pelvarin: the same sources, command line and picture, each
# built so that a tool can find names and frames in one way only. This file
# is the one place that says how each is made: its options come after every
# guarantee of pelvarin_program (so they override it where they say so), and
# its commands replace the default split into executable and debug file.
#
# | variant            | what a tool has to find names and frames by          |
# |--------------------|------------------------------------------------------|
# | symtab             | .symtab and DWARF in the executable itself           |
# | minidebuginfo      | .gnu_debugdata: an xz-compressed ELF with a .symtab  |
# | zlib               | a debug file whose DWARF is zlib-compressed          |
# | zstd               | a debug file whose DWARF is zstd-compressed          |
# | dwarf4             | a debug file with DWARF version 4 only               |
# | no-frame-pointer   | the unwind tables alone                              |
# | no-unwind-tables   | the frame pointers alone                             |
# | pac (aarch64 only) | frame records whose saved x30 is signed (pac-ret)    |

# Made with GNU binutils whatever the compiler (CMAKE_OBJCOPY is
# llvm-objcopy with clang): zstd compression and the distributions'
# MiniDebugInfo recipe are binutils' commands.
find_program(PELVARIN_GNU_OBJCOPY objcopy REQUIRED)
find_program(PELVARIN_GNU_NM nm REQUIRED)
find_program(PELVARIN_GNU_READELF readelf REQUIRED)
find_program(PELVARIN_XZ xz REQUIRED)

set(PELVARIN_VARIANTS symtab minidebuginfo zlib zstd dwarf4 no-frame-pointer no-unwind-tables)

# Where each variant has a separate debug file beside its executable.
set(PELVARIN_VARIANTS_WITH_DEBUG_FILE zlib zstd dwarf4 no-frame-pointer no-unwind-tables)

if(PELVARIN_ARCH STREQUAL "aarch64")
  list(APPEND PELVARIN_VARIANTS pac)
  list(APPEND PELVARIN_VARIANTS_WITH_DEBUG_FILE pac)
endif()

# pelvarin_variant(<target> <name> <dir>): called by pelvarin_program for
# VARIANT <name> once the target and its guarantees exist.
function(pelvarin_variant target name dir)
  # The default split, for the variants that keep it (with their additions
  # in between): debug sections and the symbol table into pelvarin.debug,
  # the executable stripped and naming it by a debug link.
  set(keep_debug COMMAND ${PELVARIN_GNU_OBJCOPY} --only-keep-debug pelvarin pelvarin.debug)
  set(strip_and_link COMMAND ${PELVARIN_GNU_OBJCOPY} --strip-all --add-gnu-debuglink=pelvarin.debug pelvarin)

  if(name STREQUAL "symtab")
    # Left as linked: nothing is split off, stripped or linked.
    set(commands "")

  elseif(name STREQUAL "minidebuginfo")
    # As distributions make MiniDebugInfo (find-debuginfo's add_minidebug):
    # the names of the defined functions of the full file that .dynsym does
    # not already give, in the symbol table of an ELF file that holds nothing
    # else, compressed with xz into .gnu_debugdata of the stripped
    # executable. No DWARF, no separate file, no debug link.
    set(commands
      COMMAND ${PELVARIN_GNU_OBJCOPY} --only-keep-debug pelvarin pelvarin.full
      COMMAND sh -c [=["$0" -D --format=posix --defined-only pelvarin | awk '{ print $1 }' | sort > pelvarin.dynsyms]=] ${PELVARIN_GNU_NM}
      COMMAND sh -c [=["$0" --format=sysv --defined-only pelvarin.full | awk -F ' *[|] *' '$4 == "FUNC" { print $1 }' | sort > pelvarin.funcsyms]=] ${PELVARIN_GNU_NM}
      COMMAND sh -c [=[comm -13 pelvarin.dynsyms pelvarin.funcsyms > pelvarin.keep]=]
      # The section headers stay (the symbols refer to them, and after
      # --only-keep-debug they hold no contents); every other non-allocated
      # section goes, and -S takes the DWARF.
      COMMAND sh -c [=["$0" -S -R .comment $("$1" -W -S pelvarin.full 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] *//p' | awk 'index($1, ".debug_") != 1 && ($2 == "PROGBITS" || $2 == "NOTE" || $2 == "NOBITS") && index($7, "A") == 0 { printf "-R %s ", $1 }') --keep-symbols=pelvarin.keep pelvarin.full pelvarin.mini]=]
              ${PELVARIN_GNU_OBJCOPY} ${PELVARIN_GNU_READELF}
      COMMAND ${PELVARIN_XZ} -f pelvarin.mini
      COMMAND ${PELVARIN_GNU_OBJCOPY} --strip-all --add-section .gnu_debugdata=pelvarin.mini.xz pelvarin
      COMMAND ${CMAKE_COMMAND} -E rm -f pelvarin.full pelvarin.dynsyms pelvarin.funcsyms pelvarin.keep pelvarin.mini.xz)

  elseif(name STREQUAL "zlib" OR name STREQUAL "zstd")
    # The debug file's DWARF sections compressed in the ELF way
    # (SHF_COMPRESSED, ch_type ELFCOMPRESS_ZLIB or ELFCOMPRESS_ZSTD), before
    # the debug link takes its CRC.
    if(name STREQUAL "zlib")
      set(method zlib-gabi)
    else()
      set(method zstd)
    endif()
    set(commands ${keep_debug}
      COMMAND ${PELVARIN_GNU_OBJCOPY} --compress-debug-sections=${method} pelvarin.debug
      ${strip_and_link})

  elseif(name STREQUAL "dwarf4")
    # DWARF version 4 in every unit, line tables included.
    target_compile_options(${target} PRIVATE -gdwarf-4)
    set(commands ${keep_debug} ${strip_and_link})

  elseif(name STREQUAL "no-frame-pointer")
    # No function sets up a frame pointer (but an i386 main that realigns
    # its stack, as gcc's does); the unwind tables stay and cover every
    # instruction.
    target_compile_options(${target} PRIVATE -fomit-frame-pointer)
    set(commands ${keep_debug} ${strip_and_link})

  elseif(name STREQUAL "no-unwind-tables")
    # No unwind entry for the program's functions: no .eh_frame entries (C++
    # exceptions would need them; the program throws none), and the
    # .debug_frame that -g emits without them is removed before the split.
    # Frames are set up at entry as in the default build.
    target_compile_options(${target} PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-exceptions)
    set(commands
      COMMAND ${PELVARIN_GNU_OBJCOPY} --remove-section=.debug_frame pelvarin
      ${keep_debug} ${strip_and_link})

  elseif(name STREQUAL "pac")
    # Return addresses signed as the kernel and -cpu max allow: paciasp
    # before the frame record is stored and autiasp after it is reloaded,
    # so every saved x30 carries a signature in its top bits that a
    # frame-pointer walk must strip (gdb prints [PAC]); the unwind table
    # says where the signed state begins and ends. The default build pins
    # branch protection off.
    target_compile_options(${target} PRIVATE -mbranch-protection=pac-ret)
    set(commands ${keep_debug} ${strip_and_link})

  else()
    message(FATAL_ERROR "pelvarin_variant: no variant '${name}'")
  endif()

  if(name IN_LIST PELVARIN_VARIANTS_WITH_DEBUG_FILE)
    set(byproducts BYPRODUCTS ${dir}/pelvarin.debug)
  endif()
  if(commands)
    add_custom_command(TARGET ${target} POST_BUILD ${commands}
      WORKING_DIRECTORY ${dir}
      ${byproducts}
      VERBATIM)
  endif()
endfunction()

# pelvarin_variants(ARCH <arch>): every variant, built with the default
# target into <build>/variants/<name>/ and installed under
# lib/pelvarin/variants/<name>/.
function(pelvarin_variants)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "ARCH" "")
  foreach(name IN LISTS PELVARIN_VARIANTS)
    set(dir ${PROJECT_BINARY_DIR}/variants/${name})
    set(target pelvarin_variant_${name})
    pelvarin_program(${target} ARCH ${arg_ARCH} OUTPUT_DIR ${dir} VARIANT ${name})
    # A variant breaks some guarantees on purpose, so the build rules cannot
    # run on it; it shares every other one with the default build of its
    # word size, made from the same sources and flags. It is linked only
    # once that build has passed them, so a flag that breaks the program
    # (-pg, the linker's -s) leaves no variant built either.
    add_dependencies(${target} pelvarin)
    install(TARGETS ${target} RUNTIME DESTINATION lib/pelvarin/variants/${name})
    if(name IN_LIST PELVARIN_VARIANTS_WITH_DEBUG_FILE)
      install(FILES ${dir}/pelvarin.debug DESTINATION lib/pelvarin/variants/${name})
    endif()
  endforeach()
endfunction()
