# Runs after every other test: fails if any pelvarin built in this tree is
# still running, i.e. a test left behind a process it started.
#   cmake -DBUILD_DIR=<build tree> -P no_leftovers.cmake
file(GLOB procs LIST_DIRECTORIES true "/proc/[0-9]*")
set(left "")
foreach(proc IN LISTS procs)
  if(EXISTS "${proc}/exe")
    file(READ_SYMLINK "${proc}/exe" exe)
    string(FIND "${exe}" "${BUILD_DIR}/" at)
    get_filename_component(name "${exe}" NAME)
    if(at EQUAL 0 AND name STREQUAL "pelvarin" AND EXISTS "${proc}/stat")
      file(READ "${proc}/stat" stat)
      # A zombie is dead already, waiting for its parent.
      if(NOT stat MATCHES "^[0-9]+ \\([^)]*\\) Z")
        list(APPEND left "${proc}: ${exe}")
      endif()
    endif()
  endif()
endforeach()
if(left)
  message(FATAL_ERROR "pelvarin processes left running:\n${left}")
endif()
