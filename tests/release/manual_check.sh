#!/usr/bin/env bash
# The manual page: groff finds nothing to warn about at every warning level,
# and man renders it with every section the page promises.
#   manual_check.sh PAGE
set -euo pipefail
page=$1
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff -man -ww -z warns:"; echo "$warnings"; exit 1
fi
rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>&1 </dev/null)
status=0
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES NOTES EXAMPLES; do
  grep -qx "$heading" <<<"$rendered" || { echo "no section $heading in man's rendering"; status=1; }
done
# A request or escape that man printed as text instead of obeying.
if grep -nE '^\.|\\f|\\\(' <<<"$rendered"; then
  echo "raw roff in man's rendering"; status=1
fi
[ $status -eq 0 ] && echo "manual page: no groff warnings, rendered with all sections"
exit $status
