# No function of the library and tools is longer than about 80 lines,
# unless the line before it says why, in clang-tidy's own form:
#   // NOLINTNEXTLINE(readability-function-size): one case per instruction form
# Run with -DRUN_CLANG_TIDY= -DBUILD_DIR= (its compile_commands.json)
# -DSOURCE= (the project's root).
foreach(var RUN_CLANG_TIDY BUILD_DIR SOURCE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "function_size_check: -D${var}= is missing")
  endif()
endforeach()

# The library and the tools, as the build compiles them; the target programs
# (src/, scenes/) pin their code for other reasons and the tests may be long.
set(folders picture check run verify bench fuzz guest)
list(TRANSFORM folders PREPEND "^${SOURCE}/")
list(JOIN folders "/|" files_regex)

execute_process(
  COMMAND ${RUN_CLANG_TIDY} -quiet -p ${BUILD_DIR} -j 2
          -checks=-*,readability-function-size
          "-config={CheckOptions: [{key: readability-function-size.LineThreshold, value: 80}]}"
          "${files_regex}/"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
string(ASCII 27 escape)
string(REGEX REPLACE "${escape}\\[[0-9;]*m" "" out "${out}")
string(REGEX MATCHALL "[^\n]*warning: function '[^']*' exceeds[^\n]*" long "${out}")
if(long)
  list(JOIN long "\n" shown)
  message(FATAL_ERROR "functions longer than 80 lines, without a comment that says why:\n${shown}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "run-clang-tidy failed (status ${status}):\n${out}\n${err}")
endif()
# A file the compile commands lack is not looked at: every folder must show.
foreach(folder picture check run verify)
  if(NOT out MATCHES "${SOURCE}/${folder}/")
    message(FATAL_ERROR "function_size_check: clang-tidy looked at no file of ${folder}/:\n${out}")
  endif()
endforeach()
