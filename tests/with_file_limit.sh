#!/bin/sh
# Runs a command whose files may not grow past 5 KiB: with "survive" first,
# a write beyond that fails with EFBIG; without, SIGXFSZ ends the process.
if [ "$1" = survive ]; then
  shift
  trap '' XFSZ
fi
ulimit -f 10
exec "$@"
