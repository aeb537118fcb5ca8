#!/bin/sh
# Runs one kind of the dashboard's tests, or skips it (exit 77) naming what is missing.
#   run-test.sh typecheck          tsc --noEmit over src/
#   run-test.sh unit               node --test over test/
#   run-test.sh browser FILE...    the browser tests (also need chromium)
set -u
here=$(cd "$(dirname "$0")" && pwd)
kind=$1
shift
skip() {
  echo "SKIP: $*"
  exit 77
}
command -v node >/dev/null 2>&1 || skip "no node on the PATH (Node.js 20 or later; scripts/setup says how)"
major=$(node -p 'process.versions.node.split(".")[0]')
[ "$major" -ge 20 ] || skip "node $(node --version) is older than 20"
[ -f "$here/node_modules/.package-lock.json" ] || skip "web/node_modules is missing (scripts/setup runs npm ci in web/)"
case $kind in
  typecheck) exec node "$here/node_modules/typescript/bin/tsc" --noEmit -p "$here" ;;
  unit) exec node --test "$here"/test/*.test.mjs ;;
  browser)
    for f in "$@"; do
      node "$f"
      rc=$?
      [ "$rc" -eq 0 ] || exit "$rc"
    done
    ;;
  *)
    echo "run-test.sh: unknown kind $kind" >&2
    exit 2
    ;;
esac
