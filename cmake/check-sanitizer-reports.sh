#!/bin/sh
# Fails when any program of the run wrote a sanitizer report into directory $1 (files report.*),
# and prints each with its name (program and process id) and size. A file the runtime created
# and left empty holds no finding (it opens its log before it writes anything); it is named
# but does not fail the run.
dir=$1
status=0
for report in "$dir"/report*; do
  [ -e "$report" ] || continue
  if [ -s "$report" ]; then
    echo "== $report ($(wc -c <"$report") bytes)"
    cat "$report"
    status=1
  else
    echo "== $report (empty: no finding written)"
  fi
done
exit $status
