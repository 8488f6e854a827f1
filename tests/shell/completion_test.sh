#!/usr/bin/env bash
# Drives the bash completion of tavi-lidar the way bash does (COMP_WORDS,
# COMP_CWORD, the function `complete` names) and checks what it offers.
#   completion_test.sh <completion file>
set -uo pipefail
# shellcheck disable=SC1090
source "$1"
failures=0

# complete_line "<words...>": the candidates for the last word.
complete_line() {
  read -r -a COMP_WORDS <<<"$1"
  if [[ $1 == *" " ]]; then
    COMP_WORDS+=("")
  fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$1
  COMPREPLY=()
  local function
  function=$(complete -p "${COMP_WORDS[0]}" | sed -E 's/.*-F ([^ ]+).*/\1/')
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local line=$1 want=$2 got
  got=$(complete_line "$line")
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$line' completes to '$got', expected '$want'"
    failures=$((failures + 1))
  else
    echo "ok:   '$line' -> '$got'"
  fi
}

expect_has() {
  local line=$1 want=$2 got
  got=" $(complete_line "$line") "
  if [[ $got != *" $want "* ]]; then
    echo "FAIL: '$line' offers '$got', which lacks '$want'"
    failures=$((failures + 1))
  else
    echo "ok:   '$line' offers '$want'"
  fi
}

expect_lacks() {
  local line=$1 unwanted=$2 got
  got=" $(complete_line "$line") "
  if [[ $got == *" $unwanted "* ]]; then
    echo "FAIL: '$line' offers '$unwanted': '$got'"
    failures=$((failures + 1))
  else
    echo "ok:   '$line' does not offer '$unwanted'"
  fi
}

expect "tavi-lidar g" "get"
expect "tavi-lidar get SCAN_" "SCAN_DIRECTION SCAN_SPEED"
expect "tavi-lidar set scan_sp" "SCAN_SPEED"
expect "tavi-lidar --log-level error get SCAN_S" "SCAN_SPEED"
expect "tavi-lidar get --ip 127.0.0.1 SCAN_S" "SCAN_SPEED"
# The value after the option name is not an option name.
expect "tavi-lidar set SCAN_SPEED SCAN_" ""
expect_has "tavi-lidar st" "stream"
expect_has "tavi-lidar st" "stats"
expect_has "tavi-lidar stream --fr" "--frequency"
expect_has "tavi-lidar --log-level e" "error"
expect_has "tavi-lidar-sim --rp" "--rpm"
# get offers what can be read back; set every option, actions included.
expect_lacks "tavi-lidar get RE" "REBOOT"
expect "tavi-lidar get INITIATE" ""
expect_has "tavi-lidar set RE" "REBOOT"
expect_has "tavi-lidar set INITIATE" "INITIATE_DEVICE_CONNECTION"
# Values that are not files.
expect "tavi-lidar publish --qos " "best-effort reliable"
expect "tavi-lidar listen --qos b" "best-effort"
expect "tavi-lidar stream --duration " ""
expect "tavi-lidar get --ip " ""
expect_has "tavi-lidar discover --du" "--duration"
expect_has "tavi-lidar discover --se" "--seconds"
expect_has "tavi-lidar view --du" "--duration"
expect_has "tavi-lidar --log" "--log-dir"

exit $((failures > 0))
