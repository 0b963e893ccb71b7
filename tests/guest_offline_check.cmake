# guest/make-image.sh where no package archive can be reached (apt's proxy
# set, through APT_CONFIG, to a closed port on loopback): outside CI it says
# "skipped: no package archive reachable", leaves that line in OUT/skipped
# for the guests' tests and exits 77, ctest's skip status; under CI=true it
# fails.
#   cmake -DSCRIPT=<make-image.sh> -DARCH=<guest: arm64, armhf, amd64, x32> -DOUT=<scratch folder> -P guest_offline_check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
file(WRITE "${OUT}/apt.conf" [=[
Acquire::http::Proxy "http://127.0.0.1:9";
Acquire::https::Proxy "http://127.0.0.1:9";
Acquire::Retries "0";
]=])
set(problems "")
foreach(where outside-ci ci)
  if(where STREQUAL "ci")
    set(ci_env CI=true)
  else()
    set(ci_env --unset=CI)
  endif()
  set(image "${OUT}/${where}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env APT_CONFIG=${OUT}/apt.conf ${ci_env} sh "${SCRIPT}" ${ARCH} "${image}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(where STREQUAL "ci")
    if(status EQUAL 0 OR status EQUAL 77 OR EXISTS "${image}/skipped")
      string(APPEND problems "under CI=true: status ${status}, expected a failure\n${out}${err}\n")
    endif()
  else()
    if(EXISTS "${image}/skipped")
      file(READ "${image}/skipped" line)
    else()
      set(line "")
    endif()
    if(NOT status EQUAL 77 OR NOT "\n${out}" MATCHES "\nskipped: no package archive reachable"
       OR NOT line MATCHES "^skipped: no package archive reachable")
      string(APPEND problems "outside CI: status ${status}, expected 77 and the skip line in ${image}/skipped\n${out}${err}\n")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${OUT}")
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
message(STATUS "no archive: skipped outside CI, a failure under CI=true")
