#!/bin/sh
# Runs a Windows test program under Wine (the test emulator of the cross-build), quietly and
# without the Mono and Gecko installers. A program that ends in failure without printing a
# thing never got to run: Wine could not start it. It is started once more, with Wine's
# error channel on, so that the log says why instead of an empty failure.
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml="
out="$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")" || exit 125
wine "$@" >"$out" 2>&1
rc=$?
cat "$out"
if [ "$rc" -ne 0 ] && [ ! -s "$out" ]; then
  echo "wine-run: $1 ended with status $rc before printing anything; once more, with Wine's errors shown" >&2
  WINEDEBUG=err+all wine "$@"
  rc=$?
fi
rm -f "$out"
exit "$rc"
