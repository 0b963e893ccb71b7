# Makes the Debian packages of a build, checks their fields and file lists,
# unpacks both into one root for the tests that use it, and runs lintian.
#   cmake -DBUILD_DIR=<build tree> -DOUT=<scratch folder> -DVERSION=<x.y.z>
#         -DARCH=<i386|amd64|arm64> -DTOOLS=<a,b,...>
#         -DVARIANT_FILES=<a/pelvarin,a/pelvarin.debug,...> -P package_check.cmake
# Makes the packages as the pages do, into BUILD_DIR/debs, and leaves the
# unpacked root in OUT/root.
cmake_minimum_required(VERSION 3.25)
foreach(list TOOLS VARIANT_FILES)
  string(REPLACE "," ";" ${list} "${${list}}")
endforeach()
set(problems "")
macro(problem text)
  string(APPEND problems "  ${text}\n")
endmacro()
include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/apt_resolves.cmake)

file(REMOVE_RECURSE "${OUT}" "${BUILD_DIR}/debs")
# cpack run from any folder writes into the build's own debs folder, never
# the current one: two architectures' packages never meet in one folder.
file(MAKE_DIRECTORY "${OUT}/elsewhere")
execute_process(COMMAND cpack --config "${BUILD_DIR}/CPackConfig.cmake" -G DEB WORKING_DIRECTORY "${OUT}/elsewhere"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${out}\n${err}")
endif()
file(GLOB stray "${OUT}/elsewhere/*")
if(stray)
  problem("cpack wrote into the current folder: ${stray}")
endif()
set(main "${BUILD_DIR}/debs/pelvarin_${VERSION}_${ARCH}.deb")
set(dbgsym "${BUILD_DIR}/debs/pelvarin-dbgsym_${VERSION}_${ARCH}.deb")
file(GLOB debs "${BUILD_DIR}/debs/*.deb")
list(SORT debs)
if(NOT debs STREQUAL "${dbgsym};${main}")
  message(FATAL_ERROR "cpack made [${debs}], expected ${main} and ${dbgsym}")
endif()

# Fields: name, version, architecture, section, dependencies, description
# (a synopsis and an extended text).
foreach(deb main dbgsym)
  run(dpkg-deb -f "${${deb}}")
  set(want "Version: ${VERSION}" "Architecture: ${ARCH}" "Maintainer: [^\n]+ <[^@\n]+@[^>\n]+>"
           "Priority: optional" "Description: [^\n]+\n [^\n]+")
  if(deb STREQUAL "main")
    list(APPEND want "Package: pelvarin" "Section: devel" "Depends: [^\n]*libc6 \\(>= [0-9.]+\\)")
  else()
    list(APPEND want "Package: pelvarin-dbgsym" "Section: debug" "Depends: pelvarin \\(= ${VERSION}\\)")
  endif()
  foreach(field IN LISTS want)
    if(NOT "\n${out}" MATCHES "\n${field}")
      problem("${deb} package: no field matching '${field}' in\n${out}")
    endif()
  endforeach()
endforeach()

# Every dependency is a package of the package's architecture that apt can
# find: both packages install together, as a user installs them.
apt_resolves(${ARCH} unresolved "${OUT}/apt" "${main}" "${dbgsym}")
if(unresolved)
  problem("${unresolved}")
endif()
run(dpkg-deb -f "${main}" Depends)
foreach(multilib lib32 libx32 -i386 -amd64)
  if(out MATCHES "(^|, )[^ ,]*${multilib}")
    problem("main package depends on a multilib package: ${out}")
  endif()
endforeach()

# File lists: exactly what each package must hold, nothing more.
set(want_main
  usr/bin/pelvarin
  usr/share/man/man1/pelvarin.1.gz
  usr/share/doc/pelvarin/copyright
  usr/share/doc/pelvarin/changelog.gz
  usr/share/lintian/overrides/pelvarin
  usr/lib/cmake/pelvarin/pelvarinConfig.cmake
  usr/lib/cmake/pelvarin/pelvarinConfigVersion.cmake)
set(executables usr/bin/pelvarin)
foreach(tool IN LISTS TOOLS)
  list(APPEND want_main usr/bin/${tool} usr/share/man/man1/${tool}.1.gz)
  list(APPEND executables usr/bin/${tool})
endforeach()
foreach(file IN LISTS VARIANT_FILES)
  list(APPEND want_main usr/lib/pelvarin/variants/${file})
  if(file MATCHES "/pelvarin$")
    list(APPEND executables usr/lib/pelvarin/variants/${file})
  endif()
endforeach()

set(root "${OUT}/root")
file(MAKE_DIRECTORY "${root}")
foreach(deb main dbgsym)
  run(dpkg-deb -c "${${deb}}")
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(files "")
  foreach(line IN LISTS lines)
    # "-rw-r--r-- root/root 1283 2026-12-22 20:19 ./usr/share/doc/pelvarin/copyright"
    if(NOT line MATCHES "^([dl-])([rwx-]+) root/root +[0-9]+ [0-9-]+ [0-9:]+ \\./([^ ]*)( -> (.*))?$")
      problem("${deb} package: unexpected entry '${line}'")
      continue()
    endif()
    set(kind "${CMAKE_MATCH_1}")
    set(mode "${CMAKE_MATCH_2}")
    set(path "${CMAKE_MATCH_3}")
    set(target "${CMAKE_MATCH_5}")
    string(REGEX REPLACE "/$" "" path "${path}")
    if(kind STREQUAL "d")
      if(NOT mode STREQUAL "rwxr-xr-x")
        problem("${deb} package: folder ${path} has mode ${mode}")
      endif()
      continue()
    endif()
    list(APPEND files "${path}")
    if(path IN_LIST executables)
      set(want_mode rwxr-xr-x)
    elseif(kind STREQUAL "l")
      set(want_mode rwxrwxrwx)
    else()
      set(want_mode rw-r--r--)
    endif()
    if(NOT mode STREQUAL want_mode)
      problem("${deb} package: ${path} has mode ${mode}, expected ${want_mode}")
    endif()
    if(kind STREQUAL "l")
      set(link_${path} "${target}")
    endif()
  endforeach()
  set(files_${deb} ${files})
  run(dpkg-deb -x "${${deb}}" "${root}")
endforeach()

list(SORT files_main)
list(SORT want_main)
if(NOT files_main STREQUAL want_main)
  set(extra ${files_main})
  list(REMOVE_ITEM extra ${want_main})
  set(missing ${want_main})
  list(REMOVE_ITEM missing ${files_main})
  problem("main package: missing [${missing}], not expected [${extra}]")
endif()

# The debug-symbols package: the program's debug file and those of the
# tools built with debug information, under their build ids, and its doc
# folder a link to the main package's.
function(build_id_path file var)
  execute_process(COMMAND readelf --notes "${file}" OUTPUT_VARIABLE notes ERROR_QUIET)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} has no build id")
  endif()
  set(${var} usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug PARENT_SCOPE)
endfunction()
build_id_path("${root}/usr/bin/pelvarin" program_debug)
set(want_dbgsym ${program_debug} usr/share/doc/pelvarin-dbgsym)
foreach(tool IN LISTS TOOLS)
  build_id_path("${root}/usr/bin/${tool}" tool_debug)
  execute_process(COMMAND readelf --section-headers "${BUILD_DIR}/${tool}" OUTPUT_VARIABLE sections)
  if(sections MATCHES "[.]debug_info")
    list(APPEND want_dbgsym ${tool_debug})
  endif()
  # Stripped in the main package; its debug file carries the same id.
  execute_process(COMMAND readelf --section-headers "${root}/usr/bin/${tool}" OUTPUT_VARIABLE sections)
  if(sections MATCHES "[.](symtab|debug_info)")
    problem("usr/bin/${tool} is not stripped")
  endif()
  if(EXISTS "${root}/${tool_debug}")
    build_id_path("${root}/${tool_debug}" debug_debug)
    execute_process(COMMAND readelf --section-headers "${root}/${tool_debug}" OUTPUT_VARIABLE sections ERROR_QUIET)
    if(NOT debug_debug STREQUAL tool_debug OR NOT sections MATCHES "[.]symtab")
      problem("${tool_debug} is not the debug file of usr/bin/${tool}")
    endif()
  endif()
endforeach()
list(SORT files_dbgsym)
list(SORT want_dbgsym)
if(NOT files_dbgsym STREQUAL want_dbgsym)
  problem("debug-symbols package holds [${files_dbgsym}], expected [${want_dbgsym}]")
endif()
if(NOT "${link_usr/share/doc/pelvarin-dbgsym}" STREQUAL "pelvarin")
  problem("usr/share/doc/pelvarin-dbgsym links to '${link_usr/share/doc/pelvarin-dbgsym}', expected pelvarin")
endif()
file(SHA256 "${root}/${program_debug}" packaged)
file(SHA256 "${BUILD_DIR}/pelvarin.debug" built)
if(NOT packaged STREQUAL built)
  problem("the packaged debug file is not the build's pelvarin.debug")
endif()

# Every executable is a program of the package's architecture.
if(ARCH STREQUAL "i386")
  set(machine "Intel 80386")
elseif(ARCH STREQUAL "arm64")
  set(machine "AArch64")
else()
  set(machine "Advanced Micro Devices X86-64")
endif()
foreach(path IN LISTS executables)
  if(EXISTS "${root}/${path}")
    execute_process(COMMAND readelf --file-header "${root}/${path}" OUTPUT_VARIABLE header)
    if(NOT header MATCHES "Machine: +${machine}")
      problem("${path} is not a program for ${machine}")
    endif()
  endif()
endforeach()

# Every manual page names the package's version in its header.
file(GLOB pages "${root}/usr/share/man/man1/*.1.gz")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -dc "${page}" OUTPUT_VARIABLE text)
  if(NOT text MATCHES "^[.]TH [^\n]* \"pelvarin ${VERSION}\"")
    get_filename_component(name "${page}" NAME)
    problem("${name} does not name version ${VERSION} in its .TH line")
  endif()
endforeach()

# Compressed as Debian wants it, gzip -9n: no name and no time stamp.
file(GLOB_RECURSE compressed "${root}/*.gz")
foreach(file IN LISTS compressed)
  file(READ "${file}" head LIMIT 10 HEX)
  # magic 1f8b, method 08, flags 00, mtime 0, extra flags 02 (maximum compression)
  if(NOT head MATCHES "^1f8b08000000000002")
    problem("${file} is not compressed with gzip -9n (header ${head})")
  endif()
endforeach()

# lintian, once on both packages: no error, and no warning but those that
# stay by design (the README says why): no PIE on i386 (the program, its
# variants and the tools), and on the variants' debug files, which hold the
# debug sections only, the missing program interpreter (and on x86_64,
# where they are position-independent like their executables, that of a
# shared library without dependencies).
set(variant_debug_file "\\[usr/lib/pelvarin/variants/[^/]+/pelvarin.debug\\]")
set(allowed_warnings
  "elf-error In program headers: Unable to find program interpreter name ${variant_debug_file}"
  "shared-library-lacks-prerequisites ${variant_debug_file}")
if(ARCH STREQUAL "i386")
  list(APPEND allowed_warnings "hardening-no-pie \\[usr/(bin/pelvarin(-check|-run)?|lib/pelvarin/variants/[^/]+/pelvarin)\\]")
endif()
execute_process(COMMAND lintian --no-cfg "${main}" "${dbgsym}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "(^|\n)[EW]: [^\n]+" tags "${out}")
string(REPLACE "\n" "" tags "${tags}")
foreach(tag IN LISTS tags)
  set(allowed FALSE)
  foreach(pattern IN LISTS allowed_warnings)
    if(tag MATCHES "^W: pelvarin: ${pattern}$")
      set(allowed TRUE)
    endif()
  endforeach()
  if(NOT allowed)
    problem("lintian: ${tag}")
  endif()
endforeach()
list(JOIN tags "\n  " tags)
message(STATUS "lintian:\n  ${tags}")
if(NOT status EQUAL 0 AND NOT "\n${out}" MATCHES "\nE: ")
  problem("lintian failed (status ${status}):\n${out}\n${err}")
endif()

if(problems)
  message(FATAL_ERROR "The Debian packages are wrong:\n${problems}")
endif()
message(STATUS "packages made, checked and unpacked into ${root}")
