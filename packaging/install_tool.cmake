# Run at install time, for one tool (see packaging/CMakeLists.txt):
#   pelvarin_install_tool(STRIP <installed file> <strip>)
#     strips the installed copy, as Debian ships programs;
#   pelvarin_install_tool(DEBUG <built file> <readelf> <objcopy> <debug dir>)
#     where the built file has debug information, writes its debug file to
#     <debug dir>/.build-id/xx/rest.debug, where debuggers look for it by
#     the build id.
function(pelvarin_install_tool mode file)
  if(mode STREQUAL "STRIP")
    execute_process(COMMAND "${ARGV2}" --strip-all --remove-section=.comment "${file}"
                    RESULT_VARIABLE status ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot strip ${file}: ${err}")
    endif()
    return()
  endif()
  set(readelf "${ARGV2}")
  set(objcopy "${ARGV3}")
  set(debug_dir "${ARGV4}")
  execute_process(COMMAND "${readelf}" --section-headers "${file}" OUTPUT_VARIABLE sections)
  if(NOT sections MATCHES "[.]debug_info")
    return()
  endif()
  execute_process(COMMAND "${readelf}" --notes "${file}" OUTPUT_VARIABLE notes)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} has no readable build id")
  endif()
  set(dir "${debug_dir}/.build-id/${CMAKE_MATCH_1}")
  set(out "${dir}/${CMAKE_MATCH_2}.debug")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${objcopy}" --only-keep-debug "${file}" "${out}"
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot write ${out}: ${err}")
  endif()
  file(CHMOD "${out}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Installing: ${out}")
endfunction()
