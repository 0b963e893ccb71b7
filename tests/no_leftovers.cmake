# Runs after every other test: fails if any pelvarin built in this tree is
# still running, i.e. a test left behind a process it started.
#   cmake -DBUILD_DIR=<build tree> -P no_leftovers.cmake
#
# A pelvarin whose starter has just ended may still be on its way out (its
# parent-death signal is delivered as the starter exits), so each one found
# is given a bounded time to go before it counts as left behind.
#
# Other processes come and go while this looks at them: any of them may end
# between any two reads of its /proc entry. Every read goes through one
# shell loop that skips a process as soon as a read of it fails, so a
# process that vanishes is simply not listed.

# Lists "pid;exe;pid;exe;..." of the live (not zombie) pelvarins of this tree.
function(running_pelvarins out)
  execute_process(
    COMMAND sh -c [=[
      for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2>/dev/null) || continue
        # A build for another architecture runs under qemu-user: the guest
        # program is the first word after qemu's options (all but these three
        # take a value).
        case "${exe##*/}" in
          qemu-system-*) ;;
          qemu-*)
            words=$(tr '\0' '\n' < "$proc/cmdline" 2>/dev/null) || continue
            exe=$(printf '%s\n' "$words" | awk 'NR == 1 { next }
              skip { skip = 0; next }
              /^-(strace|singlestep|one-insn-per-tb)$/ { next }
              /^-/ { skip = 1; next }
              { print; exit }') ;;
        esac
        case "$exe" in "$1"/*/pelvarin|"$1"/pelvarin) ;; *) continue ;; esac
        stat=$(cat "$proc/stat" 2>/dev/null) || continue
        # A zombie is dead already, waiting for its parent.
        case "${stat##*) }" in Z*) continue ;; esac
        echo "${proc#/proc/} $exe"
      done
    ]=] sh "${BUILD_DIR}"
    OUTPUT_VARIABLE listing ERROR_QUIET)
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

running_pelvarins(found)
foreach(line IN LISTS found)
  string(REGEX REPLACE " .*" "" pid "${line}")
  # Returns when the process is gone, or after 10 s.
  execute_process(COMMAND timeout 10 tail -s 0.05 --pid=${pid} -f /dev/null
                  OUTPUT_QUIET ERROR_QUIET)
endforeach()
running_pelvarins(left)
if(left)
  list(TRANSFORM left PREPEND "/proc/")
  list(JOIN left "\n" lines)
  message(FATAL_ERROR "pelvarin processes left running:\n${lines}")
endif()
