# The armhf variants' lines, read by readelf (binutils' own reader, beside
# the tests' libelf): exidx has .ARM.exidx and no .debug_frame in either
# file, its entries restore the frame from r11; thumb's functions are Thumb
# code (odd symbol values) whose entries restore the frame from r7.
#   cmake -DREADELF=<arm readelf> -DVARIANTS=<variants folder> -P armhf_variants_readelf.cmake
function(readelf out)
  execute_process(COMMAND ${READELF} ${ARGN} OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} ${ARGN} failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Every entry of .ARM.exidx that can unwind pops the frame pointer and lr
# from the frame pointer's address.
function(check_entries variant fp)
  readelf(entries -u ${VARIANTS}/${variant}/pelvarin)
  string(REGEX MATCHALL "\n0x[0-9a-f]+: [^\n]*" heads "${entries}")
  string(REGEX MATCHALL "vsp = ${fp}\n[^\n]*pop {${fp}, r14}" frames "${entries}")
  list(LENGTH frames n)
  if(n EQUAL 0)
    message(FATAL_ERROR "${variant}: no .ARM.exidx entry restores the frame from ${fp}:\n${entries}")
  endif()
  foreach(head IN LISTS heads)
    if(NOT head MATCHES "cantunwind" AND NOT head MATCHES ": 0x809b8480$|: 0x80978408$")
      message(FATAL_ERROR "${variant}: an .ARM.exidx entry other than the frame's:${head}")
    endif()
  endforeach()
endfunction()

readelf(exe_sections -SW ${VARIANTS}/exidx/pelvarin)
readelf(debug_sections -SW ${VARIANTS}/exidx/pelvarin.debug)
if(NOT exe_sections MATCHES " \\.ARM\\.exidx ")
  message(FATAL_ERROR "exidx: no .ARM.exidx in the executable")
endif()
if(exe_sections MATCHES "\\.debug_frame" OR debug_sections MATCHES "\\.debug_frame")
  message(FATAL_ERROR "exidx: a .debug_frame")
endif()
check_entries(exidx r11)

# Every function defined in the file (the program's, and the C runtime's
# start files, which Debian builds as Thumb code too).
readelf(symbols -sW ${VARIANTS}/thumb/pelvarin.debug)
string(REGEX MATCHALL "[0-9a-f]+ +[1-9][0-9]* FUNC +[A-Z]+ +[A-Z]+ +[0-9]+ [^\n]+" defined "${symbols}")
list(LENGTH defined n)
if(n LESS 14)
  message(FATAL_ERROR "thumb: ${n} functions in the debug file's symbol table")
endif()
foreach(sym IN LISTS defined)
  if(NOT sym MATCHES "^[0-9a-f]*[13579bdf] ")
    message(FATAL_ERROR "thumb: not Thumb code (an even symbol value): ${sym}")
  endif()
endforeach()
check_entries(thumb r7)
