# Runs after every other test: fails if any pelvarin built in this tree is
# still running, i.e. a test left behind a process it started.
#   cmake -DBUILD_DIR=<build tree> -P no_leftovers.cmake
#
# A pelvarin whose starter has just ended may still be on its way out (its
# parent-death signal is delivered as the starter exits), so each one found
# is given a bounded time to go before it counts as left behind.
function(running_pelvarins out)
  file(GLOB procs LIST_DIRECTORIES true "/proc/[0-9]*")
  set(found "")
  foreach(proc IN LISTS procs)
    if(EXISTS "${proc}/exe")
      file(READ_SYMLINK "${proc}/exe" exe)
      string(FIND "${exe}" "${BUILD_DIR}/" at)
      get_filename_component(name "${exe}" NAME)
      # A build for another architecture runs under qemu-user: the guest
      # program is the first word after qemu's options (all but these three
      # take a value).
      if(name MATCHES "^qemu-" AND NOT name MATCHES "^qemu-system-" AND EXISTS "${proc}/cmdline")
        file(STRINGS "${proc}/cmdline" words)
        list(POP_FRONT words)
        while(words)
          list(GET words 0 word)
          if(NOT word MATCHES "^-")
            break()
          endif()
          list(POP_FRONT words)
          if(NOT word MATCHES "^-(strace|singlestep|one-insn-per-tb)$")
            list(POP_FRONT words)
          endif()
        endwhile()
        if(words)
          list(GET words 0 exe)
          string(FIND "${exe}" "${BUILD_DIR}/" at)
          get_filename_component(name "${exe}" NAME)
        endif()
      endif()
      if(at EQUAL 0 AND name STREQUAL "pelvarin" AND EXISTS "${proc}/stat")
        file(READ "${proc}/stat" stat)
        # A zombie is dead already, waiting for its parent.
        if(NOT stat MATCHES "^[0-9]+ \\([^)]*\\) Z")
          get_filename_component(pid "${proc}" NAME)
          list(APPEND found "${pid}")
        endif()
      endif()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

running_pelvarins(found)
foreach(pid IN LISTS found)
  # Returns when the process is gone, or after 10 s.
  execute_process(COMMAND timeout 10 tail -s 0.05 --pid=${pid} -f /dev/null
                  OUTPUT_QUIET ERROR_QUIET)
endforeach()
running_pelvarins(left)
set(lines "")
foreach(pid IN LISTS left)
  if(EXISTS "/proc/${pid}/exe")
    file(READ_SYMLINK "/proc/${pid}/exe" exe)
    list(APPEND lines "/proc/${pid}: ${exe}")
  endif()
endforeach()
if(lines)
  list(JOIN lines "\n" lines)
  message(FATAL_ERROR "pelvarin processes left running:\n${lines}")
endif()
