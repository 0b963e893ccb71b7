# apt_resolves(<arch> <result-var> <deb>...): what a user does with the
# packages of one architecture, `apt-get install ./pelvarin_*_<arch>.deb
# ./pelvarin-dbgsym_*_<arch>.deb`, simulated (apt-get -s: nothing is
# installed, and no lock is taken). Sets <result-var> to "" when apt would
# install every package given, for that architecture, and remove nothing;
# otherwise to what went wrong, with apt's own output.
#
# The machine needs the architecture added (dpkg --add-architecture) and
# its package lists (apt-get update), as a user's machine does.
#
# apt is asked against the machine's packages less pelvarin's own and
# pelvarin-x32's (a copy of dpkg's status file without them, in <scratch>):
# the answer is the same whether none, this or another architecture's
# pelvarin is installed.
#
# apt reads the package lists of the given architecture and the machine's
# own alone (APT::Architectures): where the machine has other foreign
# architectures, their lists, which apt parses anew each run where its
# cache is off (Debian's container images), cost most of the time and add
# no candidate a dependency of these packages can take. Their installed
# packages stay in the status apt reads, so what installing would remove or
# break among them still shows; with fewer candidates apt can only find
# fewer ways out, never more.
function(apt_resolves arch result scratch)
  set(debs ${ARGN})
  file(MAKE_DIRECTORY "${scratch}")
  set(state "${scratch}/dpkg-status-without-pelvarin")
  execute_process(COMMAND awk "BEGIN { RS = \"\"; ORS = \"\\n\\n\" } !/(^|\\n)Package: pelvarin(-x32)?(-dbgsym)?\\n/"
                          /var/lib/dpkg/status
                  OUTPUT_FILE "${state}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(${result} "cannot copy dpkg's status without pelvarin (awk: ${status})" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE native OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(architectures -o "APT::Architectures::=${native}")
  if(NOT arch STREQUAL native)
    list(APPEND architectures -o "APT::Architectures::=${arch}")
  endif()
  execute_process(COMMAND apt-get -s -q -o "Dir::State::status=${state}" ${architectures} install ${debs}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(wrong "")
  if(NOT status EQUAL 0)
    set(wrong "apt-get -s install failed (status ${status})")
  elseif(out MATCHES "\nRemv ")
    set(wrong "apt-get would remove packages")
  else()
    # apt names a package of the machine's own architecture without it.
    foreach(deb IN LISTS debs)
      execute_process(COMMAND dpkg-deb -f "${deb}" Package OUTPUT_VARIABLE package
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      set(name "${package}:${arch}")
      if(arch STREQUAL native)
        set(name "${package}")
      endif()
      string(REPLACE "+" "\\+" pattern "${name}")
      if(NOT out MATCHES "\nInst ${pattern} \\([^\n]*\\[${arch}\\]\\)")
        string(APPEND wrong "apt-get would not install ${name}; ")
      endif()
    endforeach()
  endif()
  if(wrong)
    list(JOIN debs " " given)
    list(JOIN architectures " " options)
    set(wrong "${wrong}: apt-get -s ${options} install ${given}\n${out}\n${err}")
  endif()
  set(${result} "${wrong}" PARENT_SCOPE)
endfunction()
