# Configures, builds and tests the consumer project against an installed
# pelvarin: its own ctest run must pass, and the version file must refuse
# major versions it does not have.
#   cmake -DPREFIX=<prefix> -DOUT=<scratch folder> -DSOURCE=<tests/consumer>
#         [-DINSTALL_FROM=<build tree>] [-DCOMPONENTS=<a,b,...>] -P consumer_check.cmake
# With INSTALL_FROM, installs that build into PREFIX first.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

file(REMOVE_RECURSE "${OUT}")
if(INSTALL_FROM)
  file(REMOVE_RECURSE "${PREFIX}")
  run("${CMAKE_COMMAND}" --install "${INSTALL_FROM}" --prefix "${PREFIX}")
endif()
# PREFIX comes before the system's folders; no package registry.
set(isolated -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
             -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
string(REPLACE "," ";" components "${COMPONENTS}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${OUT}/build" ${isolated}
                        "-DPELVARIN_COMPONENTS=${components}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the consumer's configuration failed (${status}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "pelvarin ([0-9.]+) from ([^;\n]+);")
  message(FATAL_ERROR "the consumer did not report what it found:\n${out}")
endif()
set(found_version "${CMAKE_MATCH_1}")
file(REAL_PATH "${CMAKE_MATCH_2}" found)
file(REAL_PATH "${PREFIX}/lib/cmake/pelvarin" want)
if(NOT found STREQUAL want)
  message(FATAL_ERROR "the consumer found pelvarin in ${found}, not in ${want}")
endif()
run("${CMAKE_COMMAND}" --build "${OUT}/build")
execute_process(COMMAND ctest --test-dir "${OUT}/build" --output-on-failure --no-tests=error --timeout 120
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the consumer's tests failed:\n${err}")
endif()

# Versions the package does not satisfy, as the README says: another major
# version, above or below, and a later minor version of its own major one.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" major_minor "${found_version}")
math(EXPR later_minor "${CMAKE_MATCH_2} + 1")
set(later "${CMAKE_MATCH_1}.${later_minor}")
math(EXPR next_major "${CMAKE_MATCH_1} + 1")
foreach(version ${CMAKE_MATCH_1} ${major_minor})
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${OUT}/version-${version}" ${isolated}
                          -DPELVARIN_WANTED_VERSION=${version}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "find_package(pelvarin ${version}) failed against ${found_version}:\n${out}\n${err}")
  endif()
endforeach()
foreach(version ${next_major} 0.9 ${later})
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${OUT}/version-${version}" ${isolated}
                          -DPELVARIN_WANTED_VERSION=${version}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0 OR NOT err MATCHES "pelvarinConfig.cmake, version: [0-9]")
    message(FATAL_ERROR "find_package(pelvarin ${version}) did not fail on the version:\n${out}\n${err}")
  endif()
endforeach()
