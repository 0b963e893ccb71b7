# Installs the build into a fresh prefix and checks what lands there: the
# program, its debug file under its build id, the compressed manual pages,
# the documents and the CMake package, pelvarin-check, pelvarin-run, the
# variants (each with its debug file beside it where it has one), the
# scenes, and that
# gdb finds the program's symbols by build id alone.
#   cmake -DBUILD_DIR=<build tree> -DPREFIX=<empty folder>
#         -DVARIANTS=<a,b,...> -DVARIANT_FILES=<a/pelvarin,a/pelvarin.debug,...> [-DSCENES=<a,b,...>]
#         -P install_check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()

foreach(path bin/pelvarin share/man/man1/pelvarin.1.gz share/doc/pelvarin/copyright
             share/doc/pelvarin/changelog.gz lib/cmake/pelvarin/pelvarinConfig.cmake
             lib/cmake/pelvarin/pelvarinConfigVersion.cmake
             bin/pelvarin-check share/man/man1/pelvarin-check.1.gz)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "${path} was not installed")
  endif()
endforeach()

# pelvarin-run beside the program, where it looks for it.
foreach(path bin/pelvarin-run share/man/man1/pelvarin-run.1.gz)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "${path} was not installed")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/pelvarin-run" -- true RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed pelvarin-run does not run the installed pelvarin: ${status}\n${err}")
endif()

execute_process(COMMAND readelf --notes "${PREFIX}/bin/pelvarin" OUTPUT_VARIABLE notes)
string(REGEX MATCH "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)" found "${notes}")
if(NOT found)
  message(FATAL_ERROR "the installed program has no build id")
endif()
set(debug "${PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
if(NOT EXISTS "${debug}")
  message(FATAL_ERROR "no debug file at ${debug}")
endif()
file(SHA256 "${debug}" installed)
file(SHA256 "${BUILD_DIR}/pelvarin.debug" built)
if(NOT installed STREQUAL built)
  message(FATAL_ERROR "${debug} is not the build's pelvarin.debug")
endif()

string(REPLACE "," ";" VARIANTS "${VARIANTS}")
string(REPLACE "," ";" VARIANT_FILES "${VARIANT_FILES}")
if(NOT VARIANTS)
  message(FATAL_ERROR "no variants named")
endif()
foreach(name IN LISTS VARIANTS)
  set(files "${VARIANT_FILES}")
  list(FILTER files INCLUDE REGEX "^${name}/")
  list(TRANSFORM files REPLACE "^${name}/" "")
  list(SORT files)
  set(dir "${PREFIX}/lib/pelvarin/variants/${name}")
  file(GLOB installed_files RELATIVE "${dir}" "${dir}/*")
  list(SORT installed_files)
  if(NOT installed_files STREQUAL files)
    message(FATAL_ERROR "${dir} holds '${installed_files}', not '${files}'")
  endif()
  foreach(file IN LISTS files)
    file(SHA256 "${dir}/${file}" installed)
    file(SHA256 "${BUILD_DIR}/variants/${name}/${file}" built)
    if(NOT installed STREQUAL built)
      message(FATAL_ERROR "${dir}/${file} is not the build's")
    endif()
  endforeach()
endforeach()

# The scenes (SCENES): each in bin/ with its manual page's link and its
# debug file by build id; the installed pelvarin-run starts the library
# scene, whose run path finds its two libraries in the install.
string(REPLACE "," ";" SCENES "${SCENES}")
foreach(scene IN LISTS SCENES)
  set(file "${PREFIX}/bin/pelvarin-scene-${scene}")
  execute_process(COMMAND readelf --notes "${file}" OUTPUT_VARIABLE notes ERROR_QUIET)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} was not installed, or has no build id")
  endif()
  file(SHA256 "${PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug" installed)
  file(SHA256 "${BUILD_DIR}/scenes/pelvarin-scene-${scene}.debug" built)
  if(NOT installed STREQUAL built)
    message(FATAL_ERROR "the debug file of ${file} is not under its build id")
  endif()
  file(READ_SYMLINK "${PREFIX}/share/man/man1/pelvarin-scene-${scene}.1.gz" page)
  if(NOT page STREQUAL "pelvarin-scene.1.gz" OR NOT EXISTS "${PREFIX}/share/man/man1/${page}")
    message(FATAL_ERROR "pelvarin-scene-${scene}.1.gz does not link to pelvarin-scene.1.gz")
  endif()
endforeach()
if("library" IN_LIST SCENES)
  execute_process(COMMAND "${PREFIX}/bin/pelvarin-run" --scene library -- sh -c [[readlink "/proc/$PELVARIN_PID/exe"]]
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "${PREFIX}/bin/pelvarin-scene-library\n")
    message(FATAL_ERROR "the installed pelvarin-run did not run the installed library scene: ${status}\n${out}${err}")
  endif()
endif()

# With no debug file beside it, gdb must find one by build id.
execute_process(
  COMMAND gdb -batch -nx -ex "set debug-file-directory ${PREFIX}/lib/debug"
          -ex "file ${PREFIX}/bin/pelvarin" -ex "info address junction" -ex "info line bak_recursive"
  OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT out MATCHES "Symbol \"junction[^\"]*\" is a function at address" OR NOT out MATCHES "workers.cpp")
  message(FATAL_ERROR "gdb did not find the debug file by build id:\n${out}\n${err}")
endif()
# The installed checker places pcs of the installed program, whose debug
# file it finds by build id under the same prefix: a frame-pointer walk's
# missing caller at the first instruction of bak_recursive is allowed.
execute_process(COMMAND readelf --wide --syms "${debug}" OUTPUT_VARIABLE syms)
if(NOT syms MATCHES "FUNC +GLOBAL +DEFAULT +[0-9]+ bak_recursive")
  message(FATAL_ERROR "no bak_recursive in ${debug}")
endif()
# Each caller at the return address of its call, as gdb disassembles it.
function(return_offset caller callee out)
  execute_process(COMMAND gdb -batch -nx -ex "set debug-file-directory ${PREFIX}/lib/debug"
                  -ex "file ${PREFIX}/bin/pelvarin" -ex "disassemble ${caller}" OUTPUT_VARIABLE code ERROR_QUIET)
  if(NOT code MATCHES "(call|bl|blx)[^\n]*<${callee}[(<>][^\n]*\n[^<]*<\\+([0-9]+)>")
    message(FATAL_ERROR "gdb shows no call of ${callee} in ${caller}:\n${code}")
  endif()
  math(EXPR offset "${CMAKE_MATCH_2}" OUTPUT_FORMAT HEXADECIMAL)
  set(${out} ${offset} PARENT_SCOPE)
endfunction()
return_offset(inner_one junction inner)
return_offset(outer_one inner_one outer)
return_offset(foo outer_one foo)
file(WRITE "${PREFIX}/sample.txt" "pelvarin 101 1.000001: 1 cpu-clock:\n"
     "\t            1000 bak_recursive+0x0 (${PREFIX}/bin/pelvarin)\n"
     "\t            1000 inner_one+${inner} (${PREFIX}/bin/pelvarin)\n"
     "\t            1000 outer_one+${outer} (${PREFIX}/bin/pelvarin)\n"
     "\t            1000 foo+${foo} (${PREFIX}/bin/pelvarin)\n\n")
execute_process(COMMAND "${PREFIX}/bin/pelvarin-check" --format perf --frame-pointer "${PREFIX}/sample.txt"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed pelvarin-check did not place the installed program's pc:\n${out}\n${err}")
endif()
message(STATUS "installed and found by build id: ${debug}")
