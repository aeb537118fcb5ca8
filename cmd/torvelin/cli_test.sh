#!/usr/bin/env bash
# End-to-end checks of the built program in a temporary HOME.
set -u
bin=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
pass=0 fail=0
check() {  # name, expected output, command...
  local name=$1 want=$2; shift 2
  local got
  got=$("$@" 2>&1)
  if [ "$got" == "$want" ]; then pass=$((pass+1)); else fail=$((fail+1)); echo "FAIL $name: got [$got] want [$want]"; fi
}
check "version command" "torvelin v0.1.0" "$bin" version
check "--version" "torvelin v0.1.0" "$bin" --version
check "-v" "torvelin v0.1.0" "$bin" -v
# The wait prompt goes to standard error: standard output holds only the command's own line,
# and the persistent flag is accepted after the command word as well.
check "wait before exit, stdout" "torvelin v0.1.0" sh -c "echo | '$bin' --wait-before-exit version 2>/dev/null"
check "wait flag after command" "torvelin v0.1.0" sh -c "echo | '$bin' version --wait-before-exit 2>/dev/null"
check "wait prompt on stderr" "Press Enter to close…" sh -c "echo | '$bin' --wait-before-exit version 2>&1 >/dev/null"
help=$("$bin" --help 2>&1)
case $help in
  *"version"*"Print the exact torvelin version"*) pass=$((pass+1)) ;;
  *) fail=$((fail+1)); echo "FAIL help lists version's purpose: $help" ;;
esac
if "$bin" version extra >/dev/null 2>&1; then fail=$((fail+1)); echo "FAIL version accepted an argument"; else pass=$((pass+1)); fi
if "$bin" no-such-command >/dev/null 2>&1; then fail=$((fail+1)); echo "FAIL unknown command exited 0"; else pass=$((pass+1)); fi
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
