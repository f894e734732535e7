#!/usr/bin/env bash
# Writes the manual page of a program from its --help text, so that the two
# never differ: the text is the program's own, set as it prints it.
#
# Usage: cmake/help-to-man.sh OUT.gz SECTION VERSION PROGRAM [SEE_ALSO...]
#   NAME's line is the first sentence after the usage; SYNOPSIS the usage
#   lines; DESCRIPTION the whole text. Each command that a "Commands:" list
#   of the text names gets a section of its own with "PROGRAM COMMAND
#   --help". SEE_ALSO names other pages ("boardsim(1)").
set -euo pipefail
out=$1 section=$2 version=$3 program=$4
shift 4
see_also=("$@")
name=$(basename "$program")

# roff: a backslash is \e, a minus \- (so that options can be copied), and a
# line that starts with "." or "'" is no request.
roff_text() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

# The usage lines, each "Usage: " line joined with the lines indented below
# it.
usage_lines() {
  awk '/^Usage: / { if (line != "") print line; line = substr($0, 8); next }
       line != "" && /^ / { sub(/^ +/, " "); line = line $0; next }
       line != "" { print line; line = "" }
       END { if (line != "") print line }'
}

# The first sentence after the usage lines, without its full stop.
summary() {
  awk '/^Usage: / { usage = 1; next }
       usage && /^ / { next }
       { usage = 0 }
       /^$/ { if (text != "") exit; next }
       { text = text (text == "" ? "" : " ") $0 }
       END { print text }' | sed 's/\. .*//; s/\.$//' | sed 's/^\(.\)/\L\1/'
}

preformatted() {
  echo ".nf"
  roff_text
  echo ".fi"
}

# The names of a "Commands:" list: its indented lines, up to a blank one.
command_names() {
  awk '/^Commands:$/ { on = 1; next } on && /^$/ { exit } on && /^  [^ ]/ { print $1 }'
}

help=$("$program" --help)
mapfile -t commands < <(command_names <<<"$help")
{
  printf '.TH %s %s "" "norv %s" "%s"\n' "${name^^}" "$section" "$version" \
    "$([ "$section" = 8 ] && echo "System Administration" || echo "User Commands")"
  echo ".SH NAME"
  printf '%s \\- %s\n' "$name" "$(summary <<<"$help" | roff_text)"
  echo ".SH SYNOPSIS"
  {
    usage_lines <<<"$help"
    for command in "${commands[@]}"; do "$program" "$command" --help | usage_lines; done
  } | roff_text | sed 's/$/\n.br/'
  echo ".SH DESCRIPTION"
  preformatted <<<"$help"
  if [ "${#commands[@]}" -gt 0 ]; then
    echo ".SH COMMANDS"
    for command in "${commands[@]}"; do
      printf '.SS %s %s\n' "$name" "$command"
      "$program" "$command" --help | preformatted
    done
  fi
  if [ "${#see_also[@]}" -gt 0 ]; then
    echo ".SH SEE ALSO"
    printf '%s\n' "${see_also[@]}" | sed 's/\(.*\)(\(.*\))/.BR \1 (\2)/' | sed '$!s/$/,/'
  fi
} | gzip -9n > "$out.tmp"
mv "$out.tmp" "$out"
