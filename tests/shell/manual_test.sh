#!/usr/bin/env bash
# Checks the manual pages written at build time against the program's own
# --help: a page per command, every command listed on the overview page, and
# every option and argument --help names present on its page, each page with
# its exit statuses and examples; the configuration page has every section
# of the configuration guide. Pages that groff warns about fail too.
#   manual_test.sh <tavi-lidar> <manual directory> <configuration.md>
set -uo pipefail
cli=$1
dir=$2
guide=$3
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A page's text with roff's escaped hyphens made plain.
text_of() {
  sed -e 's/\\-/-/g' -e 's/\\e/\\/g' "$1"
}

# The flags and positional names of a --help text: "-x,--long" and "NAME".
help_entries() {
  awk '
    /^(Options|Positionals):$/ { section = 1; next }
    /^[^ ]/ { section = 0 }
    section && /^  [^ ]/ { print $1 }
  ' | tr ',' '\n' | grep -v '^$'
}

overview=$dir/tavi-lidar.1
[[ -f $overview ]] || fail "no page $overview"
mapfile -t commands < <("$cli" --help | sed -n '/^Subcommands:$/,$p' | awk '/^  [a-z]/ { print $1 }')
((${#commands[@]} > 0)) || fail "no command in $cli --help"

# Each row: a page and the --help it must carry.
rows=("tavi-lidar.1|")
for command in "${commands[@]}"; do
  rows+=("tavi-lidar-$command.1|$command")
done

for row in "${rows[@]}"; do
  page=$dir/${row%%|*}
  command=${row#*|}
  if [[ ! -f $page ]]; then
    fail "no page $page"
    continue
  fi
  text=$(text_of "$page")
  # shellcheck disable=SC2086
  while read -r entry; do
    grep -qF -- "$entry" <<<"$text" || fail "$page does not name '$entry' of '$command --help'"
  done < <("$cli" $command --help | help_entries)
  for section in "EXIT STATUS" "EXAMPLES" "SEE ALSO"; do
    grep -q "^\.SH $section" "$page" || fail "$page has no $section section"
  done
  if [[ -n $command ]]; then
    grep -qF "tavi-lidar-$command" <<<"$(text_of "$overview")" ||
      fail "the overview page does not list tavi-lidar-$command"
  fi
  if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [[ -z $warnings ]] || fail "groff warns about $page: $warnings"
  fi
done

# Every status the overview promises.
for status in 0 1 2 130; do
  grep -q "^$status$" "$overview" || fail "the overview page has no exit status $status"
done
for status in 0 1 3; do
  grep -q "^$status$" "$dir/tavi-lidar-recover.1" || fail "the recover page has no exit status $status"
done

config=$dir/tavi-lidar.toml.5
if [[ -f $config ]]; then
  while read -r heading; do
    upper=$(tr '[:lower:]' '[:upper:]' <<<"$heading")
    grep -qF -- "$upper" <<<"$(text_of "$config")" || fail "$config has no section '$heading'"
  done < <(sed -n 's/^## //p' "$guide" | sed 's/`//g')
  grep -qF '[device.front.network]' "$config" || fail "$config lost the example's TOML tables"
else
  fail "no page $config"
fi

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "manual pages: ${#rows[@]} pages checked"
