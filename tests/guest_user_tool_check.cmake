# grade-in-guest, the README's command for a user's own tool in the guest of
# its architecture (arm64, armhf, x32), run as
# printed with a small tool of the tests' own (guest/json_tool.cpp, linked
# with the shared C and C++ libraries): the grading line's output and
# status come back, 0 for the snapshot that goes with its counters, 1 for
# the stale one.
#   cmake -DGRADE=<grade-in-guest> -DTOOL=<json-tool> -P guest_user_tool_check.cmake
cmake_minimum_required(VERSION 3.25)
set(problems "")
foreach(case "0;" "1;stale")
  list(GET case 0 want)
  list(GET case 1 argument)
  execute_process(COMMAND "${GRADE}" "${TOOL}:json-tool" --
                          "pelvarin-run --settle --check json -- json-tool {} ${argument}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "grade-in-guest ... json-tool {} ${argument}: status ${status}\n${out}${err}")
  if(status EQUAL 77)
    return()  # the line printed says "skipped: no package archive reachable"
  endif()
  if(want EQUAL 0)
    set(summary "1 snapshot [(]1 stack[)] checked, 0 snapshots differ")
  else()
    set(summary "1 snapshot [(]1 stack[)] checked, 1 snapshot differs")
  endif()
  if(NOT status STREQUAL want OR NOT out MATCHES "${summary}")
    string(APPEND problems "json-tool {} ${argument}: status ${status}, expected ${want} and '${summary}'\n${out}${err}\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
