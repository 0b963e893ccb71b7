# The tools' own command lines, each tool run as built: --version prints the
# project's version (status 0, one line, nothing on standard error), and
# pelvarin-check --no-input judges its options without reading anything.
#   cmake -DCHECK=<pelvarin-check> -DRUN=<pelvarin-run> -DVERIFY=<pelvarin-verify>
#         -DVERSION=<the project's version> -P tools_command_line.cmake

set(failures "")
# expect(<status> <standard output> <standard error> <command> [<arg>...])
function(expect status out err)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE got_status OUTPUT_VARIABLE got_out ERROR_VARIABLE got_err)
  if(NOT got_status STREQUAL status OR NOT got_out STREQUAL out OR NOT got_err STREQUAL err)
    list(JOIN ARGN " " command)
    string(APPEND failures "${command}\n  status ${got_status}, expected ${status}\n"
           "  out: [${got_out}], expected [${out}]\n  err: [${got_err}], expected [${err}]\n")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()

foreach(tool CHECK RUN VERIFY)
  get_filename_component(name "${${tool}}" NAME)
  expect(0 "${name} (pelvarin) ${VERSION}\n" "" "${${tool}}" --version)
endforeach()

# No input, and a file that is not there: neither is read.
set(missing "${CMAKE_CURRENT_BINARY_DIR}/no-such-input")
set(pointer "Try 'pelvarin-check --help'.\n")
expect(0 "" "" "${CHECK}" --no-input --format gdb --frame-pointer "${missing}")
expect(0 "" "" "${CHECK}" --format json --pid 5 --settled - --no-input)
expect(2 "" "pelvarin-check: unknown option '--bogus'\n${pointer}" "${CHECK}" --no-input --format json --bogus)
expect(2 "" "pelvarin-check: --format is required\n${pointer}" "${CHECK}" --no-input)
expect(2 "" "pelvarin-check: --no-input takes no value\n${pointer}" "${CHECK}" --format gdb --no-input=1)
# The control: without it the file is opened.
expect(2 "" "pelvarin-check: cannot open ${missing}: No such file or directory\n" "${CHECK}" --format gdb "${missing}")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
