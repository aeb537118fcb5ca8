#!/usr/bin/env bash
# End-to-end checks of the status, sync and project commands: the built program as a child
# process in a temporary HOME.
# Usage: status_cli_test.sh <path to torvelin>
set -u
bin=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME"
export TMPDIR=$work
for v in $(env | grep -o '^TORVELIN_[^=]*'); do unset "$v"; done
unset CODEX_HOME
py=/usr/bin/python3

pass=0 fail=0
failed() { fail=$((fail + 1)); echo "FAIL $*"; }
check() {  # check DESCRIPTION COMMAND...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then pass=$((pass + 1)); else failed "$what"; fi
}

# Every line of the file is one JSON snapshot; prints the agent names of the last one.
snapshots_ok() {
  "$py" - "$1" <<'PY'
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
assert lines[-1] == "", "output does not end with a line feed"
for line in lines[:-1]:
    snap = json.loads(line)
    assert list(snap)[:2] == ["timestamp", "daemonAvailable"], list(snap)
    assert snap["daemonAvailable"] is False and "daemonInfo" not in snap
names = [a["name"] for a in json.loads(lines[-2])["agents"]]
assert names == ["claude-code", "codex", "hermes", "kilo", "openclaw"], names
PY
}

# ---- status ------------------------------------------------------------------------------------
"$bin" status --json >"$work/once" 2>"$work/err"
check "status --json exits 0" test $? -eq 0
check "status --json: one valid snapshot" snapshots_ok "$work/once"
check "status --json: one line" test "$(wc -l <"$work/once")" -eq 1

# The built-in adapters discover real-shaped native homes (Codex's from $CODEX_HOME, installed by
# its config.toml); the other agents, whose homes are absent, say what they looked for.
mkdir -p "$HOME/.claude/projects" "$work/codex-home/sessions"
printf 'model = "o3"\n' >"$work/codex-home/config.toml"
CODEX_HOME=$work/codex-home "$bin" status --json >"$work/agents"
check "status --json with native homes exits 0" test $? -eq 0
agents_ok() {
  "$py" - "$1" "$work/codex-home" <<'PY'
import json, sys
agents = {a["name"]: a for a in json.load(open(sys.argv[1]))["agents"]}
assert agents["claude-code"]["installed"] is True, agents["claude-code"]
assert agents["codex"]["installed"] is True, agents["codex"]
assert agents["codex"]["detail"] == "Codex surfaces: cli=false desktop=false shared-storage=true", agents["codex"]
for name in ("hermes", "kilo", "openclaw"):
    assert agents[name]["installed"] is False, agents[name]
assert agents["hermes"]["detail"].endswith("/.hermes not found"), agents["hermes"]
assert agents["kilo"]["detail"] == "no Kilo global config, skills, or session DB found", agents["kilo"]
assert agents["openclaw"]["detail"].endswith("/.openclaw not found"), agents["openclaw"]
PY
}
check "status --json: the built-in adapters discover their homes" agents_ok "$work/agents"

# watch_until_signal SIGNAL: runs the feed with a short interval until three lines arrived, then
# sends the signal; the feed must exit 0 with only whole, valid lines.
watch_until_signal() {
  local sig=$1 out=$work/feed-$1
  : >"$out"
  "$bin" status --watch --json --interval 50ms >"$out" 2>"$work/feed-err" &
  local pid=$! i
  for ((i = 0; i < 200; i++)); do
    [[ $(wc -l <"$out") -ge 3 ]] && break
    sleep 0.05
  done
  kill -"$sig" "$pid"
  wait "$pid"
  local rc=$?
  check "status --watch stops cleanly on SIG$sig (rc=$rc)" test "$rc" -eq 0
  check "status --watch (SIG$sig): at least three lines" test "$(wc -l <"$out")" -ge 3
  check "status --watch (SIG$sig): every line a snapshot" snapshots_ok "$out"
  check "status --watch (SIG$sig): nothing on stderr" test ! -s "$work/feed-err"
}
watch_until_signal INT
watch_until_signal TERM

out=$("$bin" status --watch --interval -1s 2>&1)
check "a negative --interval is refused" test $? -eq 1
[[ $out == *"--interval must be a positive duration"* ]] && pass=$((pass + 1)) || failed "interval text: $out"

# ---- sync pause --------------------------------------------------------------------------------
state=$HOME/.torvelin/state
out=$("$bin" sync pause --agent codex --for 30m)
[[ $out == "paused adapter:codex (until "*")" ]] && pass=$((pass + 1)) || failed "pause: $out"
out=$("$bin" sync pause-status)
[[ $out == "SCOPE          STATE   EXPIRES"$'\n'"adapter:codex  paused  "* ]] && pass=$((pass + 1)) || failed "pause-status: $out"
check "the pause file is in the state directory" test -f "$state/sync-pause.json"
out=$("$bin" sync resume --agent codex)
[[ $out == "resumed adapter:codex" ]] && pass=$((pass + 1)) || failed "resume: $out"
[[ $("$bin" sync pause-status) == "sync: not paused" ]] && pass=$((pass + 1)) || failed "not paused"

# ---- project (no daemon) -----------------------------------------------------------------------
mkdir -p "$HOME/code/notes" "$HOME/code/other"
out=$(cd "$HOME/code/notes" && "$bin" project init)
[[ $out == "project: initialized local:"*":notes (none)" ]] && pass=$((pass + 1)) || failed "init: $out"
id=${out#project: initialized }
id=${id% (none)}
out=$("$bin" project link codehost/team/app "$HOME/code/other")
[[ $out == "project: linked codehost/team/app → $HOME/code/other" ]] && pass=$((pass + 1)) || failed "link: $out"
"$bin" project list --json >"$work/list" && "$py" -c '
import json, sys
ids = [e["id"] for e in json.load(open(sys.argv[1]))]
assert ids == sorted(ids) and len(ids) == 2, ids' "$work/list"
check "project list --json: both entries in ID order" test $? -eq 0
out=$("$bin" project remove "$id")
[[ $out == "project: removed $id" ]] && pass=$((pass + 1)) || failed "remove: $out"
check "local removal left no daemon lock behind" test ! -e "$state/torvelind.lock"
[[ $("$bin" project list) == *codehost/team/app* && $("$bin" project list) != *"$id"* ]] && pass=$((pass + 1)) || failed "list after remove"

# ---- one state directory for every command -----------------------------------------------------
export TORVELIN_STATE_DIR=$work/custom-state
"$bin" sync pause >/dev/null && "$bin" sync enable --all >/dev/null
check "pause follows TORVELIN_STATE_DIR" test -f "$TORVELIN_STATE_DIR/sync-pause.json"
check "enable follows TORVELIN_STATE_DIR" test -f "$TORVELIN_STATE_DIR/config.json"
(cd "$HOME/code/notes" && "$bin" project add . >/dev/null)
check "project follows TORVELIN_STATE_DIR" test -f "$TORVELIN_STATE_DIR/projects.json"
unset TORVELIN_STATE_DIR

echo "status_cli_test: $pass passed, $fail failed"
[[ $fail -eq 0 ]]
