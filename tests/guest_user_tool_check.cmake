# grade-in-guest, the README's command for a user's own tool in the guest of
# its architecture (arm64, armhf, x32), run as printed with a small tool of
# the tests' own (guest/json_tool.cpp, linked with the shared C and C++
# libraries), once (one image, one boot) with a grading line of two
# gradings: the snapshot that goes with its counters (its status 0 printed
# by the line), then the stale one, whose status 1 is grade-in-guest's.
# Each grading's output and status come back.
#   cmake -DGRADE=<grade-in-guest> -DTOOL=<json-tool> -P guest_user_tool_check.cmake
cmake_minimum_required(VERSION 3.25)
set(grading "pelvarin-run --settle --check json -- json-tool {}")
execute_process(COMMAND "${GRADE}" "${TOOL}:json-tool" --
                        "${grading}; echo \"fresh-status $?\"; ${grading} stale"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "grade-in-guest ... json-tool {}; ... json-tool {} stale: status ${status}\n${out}${err}")
if(status EQUAL 77)
  return()  # the line printed says "skipped: no package archive reachable"
endif()
set(problems "")
string(FIND "${out}" "fresh-status " split)
if(split EQUAL -1)
  set(fresh "${out}")
  set(stale "")
else()
  string(SUBSTRING "${out}" 0 ${split} fresh)
  string(SUBSTRING "${out}" ${split} -1 stale)
endif()
if(NOT fresh MATCHES "1 snapshot [(]1 stack[)] checked, 0 snapshots differ" OR
   NOT stale MATCHES "^fresh-status 0\n")
  string(APPEND problems "json-tool {}: expected status 0 and '1 snapshot (1 stack) checked, 0 snapshots differ'\n")
endif()
if(NOT status STREQUAL "1" OR NOT stale MATCHES "1 snapshot [(]1 stack[)] checked, 1 snapshot differs")
  string(APPEND problems "json-tool {} stale: status ${status}, expected 1 and '1 snapshot (1 stack) checked, 1 snapshot differs'\n")
endif()
if(problems)
  message(FATAL_ERROR "${problems}${out}${err}")
endif()
