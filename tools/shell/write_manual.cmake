# Writes the manual pages of tavi-lidar from the program itself: the
# overview page tavi-lidar(1) from its --help, one page tavi-lidar-COMMAND(1)
# per subcommand from that subcommand's --help (its usage, arguments and
# every option as --help prints them), and tavi-lidar.toml(5) from the
# configuration guide. Exit statuses and examples come from the tables below.
#   cmake -DCLI=<tavi-lidar> -DVERSION=<x.y.z> -DCONFIG_GUIDE=<configuration.md>
#         -DOUTPUT_DIR=<dir> -P write_manual.cmake

set(TAVI_EXAMPLES_info "tavi-lidar --ip 127.0.0.1 info|tavi-lidar --config lidar.toml info --json")
set(TAVI_EXAMPLES_get "tavi-lidar get --ip 127.0.0.1 SCAN_SPEED|tavi-lidar get --ip 127.0.0.1 --json FIRMWARE_VERSION")
set(TAVI_EXAMPLES_set "tavi-lidar set --ip 127.0.0.1 SCAN_SPEED 1200")
set(TAVI_EXAMPLES_stream "tavi-lidar stream --ip 127.0.0.1 --frequency 20 --duration 10")
set(TAVI_EXAMPLES_stats "tavi-lidar stats --ip 127.0.0.1 --duration 5 --json")
set(TAVI_EXAMPLES_scan "tavi-lidar scan --ip 127.0.0.1 --png scan.png")
set(TAVI_EXAMPLES_record "tavi-lidar record --ip 127.0.0.1 --duration 30 scans.mcap")
set(TAVI_EXAMPLES_view "tavi-lidar view --ip 127.0.0.1|tavi-lidar view --replay scans.mcap --loop")
set(TAVI_EXAMPLES_serve "tavi-lidar serve --ip 127.0.0.1|tavi-lidar serve --manager lidars.toml --duration 60")
set(TAVI_EXAMPLES_discover "tavi-lidar discover --duration 5 --json")
set(TAVI_EXAMPLES_publish "tavi-lidar publish --ip 127.0.0.1 --topic /scan --domain 0")
set(TAVI_EXAMPLES_listen "tavi-lidar listen --topic /scan --duration 10")
set(TAVI_EXAMPLES_recover "tavi-lidar recover killed.mcap mended.mcap")

# Roff-safe text: backslashes, and a line that starts with a control character.
function(roff_escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(run_help out)
  execute_process(COMMAND ${CLI} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CLI} ${ARGN} --help failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The part of `text` after the line `heading` up to the next line that ends
# in a colon at the start of a line (the next section of --help).
function(help_section text heading out)
  set(section "")
  string(FIND "${text}" "\n${heading}\n" at)
  if(at GREATER_EQUAL 0)
    string(LENGTH "\n${heading}\n" skip)
    math(EXPR at "${at} + ${skip}")
    string(SUBSTRING "${text}" ${at} -1 section)
    string(REGEX REPLACE "\n\n.*" "" section "${section}")
    string(REGEX REPLACE "\n[A-Z][^\n]*:\n.*" "" section "${section}")
  endif()
  set(${out} "${section}" PARENT_SCOPE)
endfunction()

# The exit statuses of guide/cli.md's "Exit status", for every command but
# recover, which has a status of its own.
function(exit_status_section command out)
  if(command STREQUAL "recover")
    set(text ".SH EXIT STATUS
.TP
0
the copy holds every message the input held.
.TP
3
the copy was written, but the unfinished tail (or a damaged range) was left out.
.TP
1
nothing readable: no copy is written.
.TP
2
a command line the tool cannot act on.
")
  else()
    set(text ".SH EXIT STATUS
.TP
0
done (also \\-\\-help and \\-\\-version).
.TP
1
a failure while running: the lidar does not answer or refuses, an option name it does not know
or an option the model cannot read or write, a value that does not parse or is out of range,
a file that cannot be written; after one \"tavi\\-lidar: ...\" line on standard error.
.TP
2
a command line the tool cannot act on: no or an unknown command, an unknown flag, a missing or
malformed argument, flags that do not go together, no lidar named; after one
\"tavi\\-lidar: ...\" line on standard error.
.TP
130
a Ctrl\\-C (or SIGTERM) that came before there was a result, or a second Ctrl\\-C, which
ends the program at once. Commands that stream print their summary on the first one.
")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Help lines "  -x,--long TYPE   text" as .TP entries; continuation lines
# (deeper indentation) belong to the entry above.
function(options_as_roff section out)
  string(REPLACE ";" "\\;" section "${section}")
  string(REPLACE "\n" ";" lines "${section}")
  set(roff "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  [^ ]")
      string(STRIP "${line}" line)
      # The flag part, then two or more spaces, then what it does.
      if(line MATCHES "^([^ ]([^ ]| [^ ])*)  +(.*)$")
        set(flag "${CMAKE_MATCH_1}")
        set(what "${CMAKE_MATCH_3}")
      else()
        set(flag "${line}")
        set(what "")
      endif()
      roff_escape("${flag}" flag)
      roff_escape("${what}" what)
      string(APPEND roff ".TP\n\\fB${flag}\\fR\n")
      if(NOT what STREQUAL "")
        string(APPEND roff "${what}\n")
      endif()
    elseif(line MATCHES "^   +[^ ]")
      string(STRIP "${line}" line)
      roff_escape("${line}" line)
      string(APPEND roff "${line}\n")
    endif()
  endforeach()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

function(examples_section command out)
  set(text "")
  if(DEFINED TAVI_EXAMPLES_${command})
    string(REPLACE "|" ";" examples "${TAVI_EXAMPLES_${command}}")
    string(APPEND text ".SH EXAMPLES\n")
    foreach(example IN LISTS examples)
      roff_escape("${example}" example)
      string(APPEND text ".PP\n.nf\n${example}\n.fi\n")
    endforeach()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(TIMESTAMP TAVI_DATE "%Y-%m-%d" UTC)  # SOURCE_DATE_EPOCH when set
set(TAVI_FOOTER "\"${TAVI_DATE}\" \"tavi_lidar ${VERSION}\" \"tavi_lidar manual\"")
set(TAVI_LIDAR_SELECTION ".SH SELECTING THE LIDAR
A command that talks to a lidar names it with \\fB\\-\\-ip\\fR ADDRESS (with
\\fB\\-\\-port\\fR, \\fB\\-\\-tcp\\fR and \\fB\\-\\-model\\fR), or with
\\fB\\-\\-config\\fR FILE, a TOML device configuration (see
\\fBtavi\\-lidar.toml\\fR(5)). Results go to standard output, the library's
log lines and errors to standard error.
")

run_help(top)
string(REGEX REPLACE ".*\nSubcommands:\n" "" subs_text "${top}")
string(REPLACE ";" "," subs_text "${subs_text}")
string(REPLACE "\n" ";" sub_lines "${subs_text}")
set(commands)
foreach(line IN LISTS sub_lines)
  if(line MATCHES "^  ([a-z][-a-z]*)  +(.*)$")
    list(APPEND commands ${CMAKE_MATCH_1})
    set(summary_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(NOT commands)
  message(FATAL_ERROR "no subcommands in ${CLI} --help")
endif()

# One page per command.
set(see_also "")
foreach(command IN LISTS commands)
  run_help(text ${command})
  set(summary "${summary_${command}}")
  string(REGEX REPLACE " \\(.*" "" name_line "${summary}")
  roff_escape("${name_line}" name_line)
  roff_escape("${summary}" summary)
  string(REGEX MATCH "Usage: [^\n]*" usage "${text}")
  string(REPLACE "Usage: " "" usage "${usage}")
  roff_escape("${usage}" usage)
  help_section("${text}" "Positionals:" positionals)
  help_section("${text}" "Options:" options)
  options_as_roff("${positionals}" positionals_roff)
  options_as_roff("${options}" options_roff)
  # What --help prints after its options (lists of names, notes).
  string(REGEX REPLACE ".*\nOptions:\n" "" after "${text}")
  while(after MATCHES "^  [^\n]*\n")
    string(REGEX REPLACE "^  [^\n]*\n" "" after "${after}")
  endwhile()
  string(STRIP "${after}" after)
  string(TOUPPER "${command}" title)
  set(page ".TH TAVI\\-LIDAR\\-${title} 1 ${TAVI_FOOTER}
.SH NAME
tavi\\-lidar\\-${command} \\- ${name_line}
.SH SYNOPSIS
.B ${usage}
.SH DESCRIPTION
${summary}.
")
  if(NOT positionals_roff STREQUAL "")
    string(APPEND page ".SH ARGUMENTS\n${positionals_roff}")
  endif()
  string(APPEND page ".SH OPTIONS\n${options_roff}")
  string(APPEND page ".PP\nThe options of \\fBtavi\\-lidar\\fR(1) (\\fB\\-\\-log\\-level\\fR, "
                     "\\fB\\-\\-verbose\\fR, \\fB\\-\\-log\\-dir\\fR) go before the command.\n")
  if(NOT after STREQUAL "")
    roff_escape("${after}" after)
    string(APPEND page ".SH NOTES\n.nf\n${after}\n.fi\n")
  endif()
  if(text MATCHES "--config")
    string(APPEND page "${TAVI_LIDAR_SELECTION}")
  endif()
  exit_status_section(${command} status)
  examples_section(${command} examples)
  string(APPEND page "${status}${examples}.SH SEE ALSO\n\\fBtavi\\-lidar\\fR(1), "
                     "\\fBtavi\\-lidar.toml\\fR(5)\n")
  file(WRITE ${OUTPUT_DIR}/tavi-lidar-${command}.1 "${page}")
  string(APPEND see_also ".TP\n\\fBtavi\\-lidar\\-${command}\\fR(1)\n${summary}\n")
endforeach()

# The overview page.
help_section("${top}" "Options:" global_options)
options_as_roff("${global_options}" global_roff)
exit_status_section(all status)
set(page ".TH TAVI\\-LIDAR 1 ${TAVI_FOOTER}
.SH NAME
tavi\\-lidar \\- talk to a network\\-attached lidar from the shell
.SH SYNOPSIS
.B tavi\\-lidar
[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fICOMMAND OPTIONS\\fR]
.SH DESCRIPTION
\\fBtavi\\-lidar\\fR reads and writes a lidar's options, streams, records and
shows its revolutions, and publishes them to Foxglove and DDS. Each command
has a page of its own, and \\fBtavi\\-lidar\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR
prints the same options.
.SH OPTIONS
${global_roff}.SH COMMANDS
${see_also}${TAVI_LIDAR_SELECTION}${status}.PP
\\fBrecover\\fR has statuses of its own: see \\fBtavi\\-lidar\\-recover\\fR(1).
.SH FILES
.TP
\\fIlidar.toml\\fR
a device configuration given with \\fB\\-\\-config\\fR; see \\fBtavi\\-lidar.toml\\fR(5).
.TP
\\fI/usr/share/doc/tavi\\-lidar\\-doc/\\fR
the guide (Markdown), when the documentation package is installed.
.SH EXAMPLES
.PP
.nf
tavi\\-lidar\\-sim &
tavi\\-lidar \\-\\-ip 127.0.0.1 info
tavi\\-lidar stream \\-\\-ip 127.0.0.1 \\-\\-frequency 20 \\-\\-duration 5
tavi\\-lidar record \\-\\-ip 127.0.0.1 \\-\\-duration 30 scans.mcap
.fi
.SH SEE ALSO
\\fBtavi\\-lidar\\-sim\\fR(1), \\fBtavi\\-lidar.toml\\fR(5)
")
file(WRITE ${OUTPUT_DIR}/tavi-lidar.1 "${page}")

# tavi-lidar.toml(5) from the configuration guide: headings, paragraphs,
# lists, code blocks and tables.
file(READ ${CONFIG_GUIDE} guide)
string(REPLACE ";" "\\;" guide "${guide}")
string(REPLACE "[" "<" guide "${guide}")
string(REPLACE "]" ">" guide "${guide}")
string(REPLACE "\n" ";" lines "${guide}")
set(body "")
set(in_code FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^```")
    if(in_code)
      string(APPEND body ".fi\n.RE\n")
      set(in_code FALSE)
    else()
      string(APPEND body ".RS\n.nf\n")
      set(in_code TRUE)
    endif()
    continue()
  endif()
  # The brackets of TOML tables and of links were kept out of the list.
  string(REPLACE "<" "[" line "${line}")
  string(REPLACE ">" "]" line "${line}")
  if(in_code)
    roff_escape("${line}" line)
    string(APPEND body "${line}\n")
    continue()
  endif()
  # Links keep their text; code spans lose their backticks.
  string(REGEX REPLACE "\\[([^]]*)\\]\\([^)]*\\)" "\\1" line "${line}")
  string(REPLACE "`" "" line "${line}")
  if(line MATCHES "^# ")
    continue()  # the page's own title
  elseif(line MATCHES "^##+ (.*)$")
    string(TOUPPER "${CMAKE_MATCH_1}" heading)
    roff_escape("${heading}" heading)
    string(APPEND body ".SH \"${heading}\"\n")
  elseif(line MATCHES "^\\|[- |]*$")
    continue()  # a table's rule
  elseif(line MATCHES "^\\|")
    string(REGEX REPLACE "^\\| *| *\\|$" "" line "${line}")
    string(REGEX REPLACE " *\\| *" " @EM@ " line "${line}")
    roff_escape("${line}" line)
    string(REPLACE "@EM@" "\\(em" line "${line}")
    string(APPEND body ".IP \\(bu 2\n${line}\n")
  elseif(line MATCHES "^[-*] (.*)$")
    roff_escape("${CMAKE_MATCH_1}" item)
    string(APPEND body ".IP \\(bu 2\n${item}\n")
  elseif(line STREQUAL "")
    string(APPEND body ".PP\n")
  else()
    string(STRIP "${line}" line)
    roff_escape("${line}" line)
    string(APPEND body "${line}\n")
  endif()
endforeach()
set(page ".TH TAVI\\-LIDAR.TOML 5 ${TAVI_FOOTER}
.SH NAME
tavi\\-lidar.toml \\- the device configuration file of tavi_lidar and tavi\\-lidar
.SH SYNOPSIS
\\fBtavi\\-lidar \\-\\-config\\fR \\fIFILE\\fR \\fICOMMAND\\fR
.SH DESCRIPTION
${body}.SH SEE ALSO
\\fBtavi\\-lidar\\fR(1)
")
file(WRITE ${OUTPUT_DIR}/tavi-lidar.toml.5 "${page}")
