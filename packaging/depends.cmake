# The main package's Depends, computed by dpkg-shlibdeps from the files
# staged for it, with each library of another architecture's multilib
# package named by the package's own architecture.
#
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once the files are staged, before
# the packages are made. The i386 programs are built on an amd64 machine
# against the multilib libraries in /usr/lib32; dpkg-shlibdeps names the
# package that holds the library it found (lib32stdc++6, an amd64 package),
# which apt on the target reads as lib32stdc++6:i386, a package that does
# not exist. The package that ships the same library for i386 is the one
# the program needs there.
#
# Sets CPACK_DEBIAN_PELVARIN_PACKAGE_DEPENDS (shlibdeps stay off for the
# component, so that CPack does not compute them again).

# Multilib package -> the same library's package for the architecture.
set(pelvarin_multilib_i386
  lib32stdc++6=libstdc++6
  lib32gcc-s1=libgcc-s1
  libc6-i386=libc6
  lib32z1=zlib1g)

function(pelvarin_map_depends arch depends out)
  string(REPLACE ", " ";" entries "${depends}")
  set(mapped "")
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^([a-z0-9][a-z0-9.+-]*)( .*)?$")
      message(FATAL_ERROR "depends.cmake: cannot read the dependency '${entry}' in '${depends}'")
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(rest "${CMAKE_MATCH_2}")
    foreach(pair IN LISTS pelvarin_multilib_${arch})
      string(REPLACE "=" ";" pair "${pair}")
      list(GET pair 0 from)
      list(GET pair 1 to)
      if(name STREQUAL from)
        set(name "${to}")
      endif()
    endforeach()
    list(APPEND mapped "${name}${rest}")
  endforeach()
  # One entry per package: the library's own package may be named already
  # (libc6 beside libc6-i386); keep the higher version.
  set(kept "")
  foreach(entry IN LISTS mapped)
    string(REGEX MATCH "^[^ ]+" name "${entry}")
    set(replaced FALSE)
    set(i 0)
    foreach(old IN LISTS kept)
      string(REGEX MATCH "^[^ ]+" old_name "${old}")
      if(old_name STREQUAL name)
        set(replaced TRUE)
        if(entry MATCHES "\\(>= ([^)]+)\\)")
          set(new_version "${CMAKE_MATCH_1}")
          set(old_version "")
          if(old MATCHES "\\(>= ([^)]+)\\)")
            set(old_version "${CMAKE_MATCH_1}")
          endif()
          if(old_version STREQUAL "" OR new_version VERSION_GREATER old_version)
            list(REMOVE_AT kept ${i})
            list(INSERT kept ${i} "${entry}")
          endif()
        endif()
      endif()
      math(EXPR i "${i} + 1")
    endforeach()
    if(NOT replaced)
      list(APPEND kept "${entry}")
    endif()
  endforeach()
  list(SORT kept)
  list(JOIN kept ", " kept)
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # cmake -DARCH=i386 "-DDEPENDS=..." -P depends.cmake: the mapping alone.
  pelvarin_map_depends("${ARCH}" "${DEPENDS}" result)
  message("${result}")
  return()
endif()

set(staged "${CPACK_TEMPORARY_DIRECTORY}/pelvarin")
if(NOT IS_DIRECTORY "${staged}")
  message(FATAL_ERROR "depends.cmake: no staged files of the pelvarin component in ${staged}")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false "${staged}/*")
set(binaries "")
foreach(file IN LISTS files)
  execute_process(COMMAND file -b "${file}" OUTPUT_VARIABLE kind RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "depends.cmake: file ${file} failed")
  endif()
  if(kind MATCHES "^ELF.*dynamically linked")
    list(APPEND binaries "${file}")
  endif()
endforeach()
if(NOT binaries)
  message(FATAL_ERROR "depends.cmake: no dynamically linked program in ${staged}")
endif()

# dpkg-shlibdeps wants a source package's folder to run in.
set(work "${CPACK_TEMPORARY_DIRECTORY}/shlibdeps")
file(REMOVE_RECURSE "${work}")
file(WRITE "${work}/debian/control" "")
execute_process(COMMAND dpkg-shlibdeps --ignore-missing-info -O ${binaries}
                WORKING_DIRECTORY "${work}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${work}")
if(NOT status EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "depends.cmake: dpkg-shlibdeps failed (status ${status}):\n${out}\n${err}")
endif()
pelvarin_map_depends("${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" "${CMAKE_MATCH_1}" depends)
set(CPACK_DEBIAN_PELVARIN_PACKAGE_DEPENDS "${depends}")
message(STATUS "pelvarin: Depends: ${depends}")
