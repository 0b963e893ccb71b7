# Flags refused before anything is built: those that break the build's own
# tools (pelvarin-verify, pelvarin-check, pelvarin-run link the C++ library
# and libdw) and that no option of theirs can undo. The program's own
# guarantees are held on the built files (pelvarin-verify); these flags
# would never get that far, so the refusal names them here, with the reason.
#
# Each refusal is one line beginning "pelvarin: ", as every refusal of the
# build is (printed as it is: CMake would wrap an error message), and ending
# in the name of the build rule the flags would break, in brackets.
# pelvarin_refuse(<rule> <reason>...)
function(pelvarin_refuse rule)
  string(CONCAT reason ${ARGN})
  message(NOTICE "pelvarin: ${reason} [${rule}]")
  message(FATAL_ERROR "These flags are refused (see the line beginning with pelvarin: above).")
endfunction()

function(pelvarin_refuse_flags)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  set(compile_flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} ")
  set(link_flags " ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${build_type}} ${compile_flags} ")
  string(REGEX REPLACE "[\t\n]" " " compile_flags "${compile_flags}")
  string(REGEX REPLACE "[\t\n]" " " link_flags "${link_flags}")

  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND compile_flags MATCHES " -finstrument-function")
    pelvarin_refuse(outside-calls
      "every function would call __cyg_profile_func_enter at entry "
      "(is -finstrument-functions in CXXFLAGS?): Clang has no option that undoes it, "
      "and the build's own tools do not link with it")
  endif()
  if(link_flags MATCHES " (-static|--static|-static-pie)( |$)")
    pelvarin_refuse(dynamic-symbols
      "the program must be linked dynamically (is -static in LDFLAGS?): "
      "its published names are in its dynamic symbol table and its threads start "
      "in the shared C library, and the build's tools link the shared libdw")
  endif()
endfunction()
pelvarin_refuse_flags()
