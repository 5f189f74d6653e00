#!/bin/sh
# Writes help2man's include text of a section COMMANDS: each command's own help (its usage and
# options, without the options every command inherits) as paydesk-cli itself prints it, so that
# the man page lists every command's options and cannot fall behind.
#   command-options.sh PROGRAM OUTPUT
set -eu
program=$1
output=$2

# The command names listed under "Subcommands:" in a help text on standard input.
subcommands() {
  sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'
}

# One command's help as roff: up to its inherited options, kept as printed (a backslash and a
# minus written as roff asks).
page_of() {
  printf '.SS %s\n.nf\n' "$*"
  "$program" "$@" --help | sed '/^Inherited options:/,$d' |
    sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  printf '.fi\n'
}

{
  printf '[COMMANDS]\n'
  for command in $("$program" --help | subcommands); do
    [ "$command" = help ] && continue
    page_of "$command"
    for sub in $("$program" "$command" --help | subcommands); do
      page_of "$command" "$sub"
    done
  done
} >"$output.tmp"
mv "$output.tmp" "$output"
