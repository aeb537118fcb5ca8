#!/usr/bin/env bash
# End-to-end checks of the built program, run as a child process in a temporary HOME.
# Usage: cli_test.sh <path to torvelin>
set -u
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME"
export TMPDIR=$work
for v in $(env | grep -o '^TORVELIN_[^=]*'); do unset "$v"; done
unset VISUAL EDITOR CODEX_HOME
py=/usr/bin/python3  # Debian's interpreter: tomllib and json from the standard library

pass=0 fail=0
failed() { fail=$((fail + 1)); echo "FAIL $*"; }

# run ARGS...: runs the program with stdin from $input (default: nothing) and sets rc, out, err.
input=
run() {
  out=$(printf '%s' "$input" | "$bin" "$@" 2>"$work/stderr")
  rc=$?
  err=$(cat "$work/stderr")
}

# expect RC STDOUT STDERR ARGS...: STDOUT and STDERR are bash patterns ('*' for anything).
expect() {
  local want_rc=$1 want_out=$2 want_err=$3
  shift 3
  run "$@"
  if [[ $rc -ne $want_rc || $out != $want_out || $err != $want_err ]]; then
    failed "torvelin $*: rc=$rc out=[$out] err=[$err]; want rc=$want_rc out=[$want_out] err=[$want_err]"
  else
    pass=$((pass + 1))
  fi
}

# ---- Entry, hook, exit codes --------------------------------------------------------------------
# The version flag and help do not run the hook; a command does, and it makes ~/.torvelin private.
expect 0 "torvelin v0.1.0" "" --version
expect 0 "torvelin v0.1.0" "" -v
expect 0 "Show and edit*" "" config --help
[[ -e $HOME/.torvelin ]] && failed "--version or --help created the data folder" || pass=$((pass + 1))
expect 0 "torvelin v0.1.0" "" version
[[ $(stat -c %a "$HOME/.torvelin" 2>/dev/null) == 700 ]] && pass=$((pass + 1)) || failed "version did not make a private ~/.torvelin"
chmod 755 "$HOME/.torvelin"
expect 0 "torvelin v0.1.0" "" version
[[ $(stat -c %a "$HOME/.torvelin") == 700 ]] && pass=$((pass + 1)) || failed "an open ~/.torvelin was not repaired"

out=$(env -u HOME "$bin" version 2>&1); rc=$?
[[ $rc -eq 1 && $out == 'error: resolve home directory: $HOME is not defined' ]] && pass=$((pass + 1)) || failed "no HOME: rc=$rc [$out]"
mkdir -p "$work/filehome" && touch "$work/filehome/.torvelin"
out=$(HOME=$work/filehome "$bin" version 2>&1); rc=$?
[[ $rc -eq 1 && $out == "error: secure Torvelin data directory: "* ]] && pass=$((pass + 1)) || failed "data folder is a file: rc=$rc [$out]"

# Words, flags and argument counts. A group alone, or with a word that is none of its commands,
# prints its help and succeeds; the root calls an unknown word an error.
expect 0 "*Available Commands:*" "" 
expect 1 "" 'error: unknown command "bogus" for "torvelin"' bogus
expect 1 "" "error: *--bogus*" --bogus
expect 0 "Show and edit the layered configuration*Available Commands:*" "" config
expect 0 "Show and edit the layered configuration*" "" config bogus
expect 0 "Inspect and check the installed adapters*" "" adapters
expect 0 "Inspect and check the installed adapters*" "" adapters nothing here
expect 1 "" "error: *--bogus*" config --bogus
expect 1 "" "error: *--bogus*" config show --bogus
expect 1 "" 'error: unknown command "x" for "torvelin config show"' config show x
expect 1 "" 'error: unknown command "extra" for "torvelin version"' version extra
expect 1 "" "error: accepts 2 arg(s), received 1" config set a
expect 1 "" "error: accepts 1 arg(s), received 0" adapters check
expect 0 "Write a key=value pair*" "" help config set
expect 1 "" "error: unknown help topic nope" help nope

# --help at every level: the purpose first, usage, and nothing on standard error.
while IFS='|' read -r path purpose; do
  # shellcheck disable=SC2086
  expect 0 "$purpose*Usage:*" "" $path --help
  # shellcheck disable=SC2086
  expect 0 "$purpose*Usage:*" "" $path -h
done <<'EOF'
|torvelin imports and exports agent state
adapters|Inspect and check the installed adapters
adapters list|List every installed adapter with its capability declaration
adapters check|Run local checks against an adapter installation
adapters enable|Enable a previously-disabled adapter
adapters disable|Disable an adapter wholesale
config|Show and edit the layered configuration
config show|Print the effective merged config with provenance per key
config set|Write a key=value pair to the named layer (default: user)
config unset|Remove a key from the named layer (default: user)
config diff|Show keys where the effective value differs from the shipped default
config validate|Range-check a TOML file against the embedded schema
config edit|Open the user-layer config in $EDITOR (or $VISUAL); re-validate on save
config schema|Print the embedded configuration schema as JSON
config docs|Print the configuration schema as human-readable Markdown
version|Print the exact torvelin version
help|Help provides help for any command
completion|Generate the autocompletion script for the specified shell
completion bash|Generate the autocompletion script for the bash shell
EOF
# The hidden flag stays out of help.
run --help
[[ $out != *wait-before-exit* ]] && pass=$((pass + 1)) || failed "--wait-before-exit shown in help"

# --wait-before-exit: before or after the command word, with success or failure; the prompt goes
# to standard error after the error line; input at its end ends the wait at once.
input=$'\n'
expect 0 "torvelin v0.1.0" "Press Enter to close…" --wait-before-exit version
expect 0 "torvelin v0.1.0" "Press Enter to close…" version --wait-before-exit
expect 1 "" $'error: unknown command "bogus" for "torvelin"\nPress Enter to close…' --wait-before-exit bogus
input=
expect 0 "torvelin v0.1.0" "Press Enter to close…" version --wait-before-exit

# ---- config ---------------------------------------------------------------------------------------
sys=(--system-path "$work/no-system.toml")
cfg=$HOME/.torvelin/config.toml
key=daemon.project_scan_interval
expect 0 $'KEY  DEFAULT  EFFECTIVE  FROM\n\n0 keys differ from shipped defaults.' "" config diff "${sys[@]}"
expect 0 "$key = 60m   (from shipped)" "" config show "${sys[@]}" --key $key
expect 0 "$key = 30m   (from cli)" "" config show "${sys[@]}" -c $key=30m --key $key
expect 0 "$key = 30m   (from cli)" "" config show "${sys[@]}" --key $key --config-set=limits.max_artifact_size_mb=5,$key=30m
out=$(TORVELIN_DAEMON_PROJECT_SCAN_INTERVAL=45m "$bin" config show "${sys[@]}" --key $key)
[[ $out == "$key = 45m   (from env)" ]] && pass=$((pass + 1)) || failed "env layer: [$out]"
expect 1 "" 'error: config: key "no.such" is not defined' config show "${sys[@]}" --key no.such
run config show "${sys[@]}"
[[ $rc -eq 0 && ${out%%$'\n'*} == "KEY"*"VALUE"*"FROM" && $out == *"$key"*"60m"*"shipped"* ]] && pass=$((pass + 1)) || failed "config show table: [$out]"

expect 0 "wrote $key = 30m   (in user layer at $cfg)" "" config set $key 30m
expect 0 "wrote sync.note = two words   (in user layer at $cfg)" "" config set sync.note "two words"
expect 0 "wrote limits.max_artifact_size_mb = 32   (in user layer at $cfg)" "" config set limits.max_artifact_size_mb 32
"$py" - "$cfg" <<'PY' && pass=$((pass + 1)) || failed "config set: tomllib could not read $cfg"
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    d = tomllib.load(f)
assert d["daemon"]["project_scan_interval"] == "30m", d
assert d["sync"]["note"] == "two words", d
assert d["limits"]["max_artifact_size_mb"] == 32, d
PY
expect 0 "$key = 30m   (from user)" "" config show "${sys[@]}" --key $key
run config diff "${sys[@]}"
[[ $out == *"$key"*"60m"*"30m"*"user"* && $out == *"sync.note"*"(unset)"*"two words"*"user"* && $out == *"3 keys differ from shipped defaults." ]] && pass=$((pass + 1)) || failed "config diff: [$out]"
expect 0 "removed $key from user layer at $cfg" "" config unset $key
"$py" - "$cfg" <<'PY' && pass=$((pass + 1)) || failed "config unset: tomllib could not read $cfg"
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    d = tomllib.load(f)
assert "project_scan_interval" not in d.get("daemon", {}), d
assert d["sync"]["note"] == "two words", d
PY
expect 1 "" 'error: config: unknown layer "User"' config set --layer User a.b c
expect 1 "" "error: config: --project-path is required when --layer=project" config set --layer project a.b c
expect 0 "wrote a.b = c   (in project layer at $work/p/config.toml)" "" config set --layer project --project-path "$work/p/config.toml" a.b c
expect 1 "" "error: config: key must be <section>.<field>, got \"flat\"" config set flat 1
expect 0 "removed nothing.here from user layer at $work/none.toml" "" config unset --user-path "$work/none.toml" nothing.here
[[ ! -e $work/none.toml ]] && pass=$((pass + 1)) || failed "unset of a missing file wrote it"

# validate: warnings alone pass; a violation fails with the lines on standard error only.
printf '[daemon]\nproject_scan_interval = "30m"\nmystery = 1\n' >"$work/warn.toml"
expect 0 "ok: $work/warn.toml passes schema validation (1 warning(s))" "WARN: *mystery*" config validate "$work/warn.toml"
printf '[limits]\nmax_artifact_size_mb = -4\n' >"$work/bad.toml"
expect 1 "" $'ERR : limits.max_artifact_size_mb*\nerror: validate: 1 schema violation(s) in '"$work/bad.toml" config validate "$work/bad.toml"
expect 1 "" "error: validate: open $work/missing.toml: no such file or directory" config validate "$work/missing.toml"

# edit: the template first, the editor's exit status becomes the program's, the whole $VISUAL is
# the program's name.
cat >"$work/editor3" <<'SH'
#!/bin/sh
cp "$1" "$TMPDIR/seen"
exit 3
SH
chmod +x "$work/editor3"
edit_home=$work/edithome && mkdir -p "$edit_home"
out=$(HOME=$edit_home EDITOR=$work/editor3 "$bin" config edit 2>&1); rc=$?
[[ $rc -eq 3 && $out == "error: config edit: $work/editor3 exited with: exit status 3" ]] && pass=$((pass + 1)) || failed "edit with failing editor: rc=$rc [$out]"
[[ $(cat "$work/seen") == $'# Torvelin user config (override shipped defaults here).\n# See `torvelin config show` for the full list of keys.' && $(stat -c %s "$edit_home/.torvelin/config.toml") -eq 113 ]] && pass=$((pass + 1)) || failed "edit template"
out=$(HOME=$edit_home VISUAL=true EDITOR=$work/editor3 "$bin" config edit 2>&1); rc=$?
[[ $rc -eq 0 && $out == "ok: user config is valid" ]] && pass=$((pass + 1)) || failed "edit with VISUAL=true: rc=$rc [$out]"
out=$(HOME=$edit_home VISUAL="true --flag" "$bin" config edit 2>&1); rc=$?
[[ $rc -eq 1 && $out == 'error: config edit: true --flag exited with: exec: "true --flag": executable file not found in $PATH' ]] && pass=$((pass + 1)) || failed "VISUAL with arguments: rc=$rc [$out]"
printf '[limits]\nmax_artifact_size_mb = -4\n' >"$edit_home/.torvelin/config.toml"
out=$(HOME=$edit_home VISUAL=true "$bin" config edit 2>&1); rc=$?
[[ $rc -eq 1 && $out == "error: config edit: file did not parse after edit: config: validate failed:"* ]] && pass=$((pass + 1)) || failed "edit of an invalid file: rc=$rc [$out]"

run config schema
printf '%s' "$out" | "$py" -c 'import json,sys; d=json.load(sys.stdin); assert any(e["key"]=="daemon.project_scan_interval" for e in d)' && pass=$((pass + 1)) || failed "config schema is not JSON"
run config docs
[[ $rc -eq 0 && $out == *"daemon.project_scan_interval"* ]] && pass=$((pass + 1)) || failed "config docs"

# ---- adapters -------------------------------------------------------------------------------------
state=$HOME/.torvelin/state
unknown='error: unknown adapter "Codex" (expected one of: claude-code, codex, hermes, openclaw, kilo)'
expect 1 "" "$unknown" adapters enable Codex
expect 1 "" "${unknown/enable/disable}" adapters disable Codex
expect 0 "disabled codex (takes effect on next daemon start)" "" adapters disable codex
cp "$state/adapters.json" "$work/first"
expect 0 "disabled codex (takes effect on next daemon start)" "" adapters disable codex
cmp -s "$state/adapters.json" "$work/first" && pass=$((pass + 1)) || failed "second disable changed the file"
expect 0 "disabled kilo (takes effect on next daemon start)" "" adapters disable kilo
"$py" -c 'import json,sys; assert json.load(open(sys.argv[1])) == {"disabled": ["codex", "kilo"]}' "$state/adapters.json" && pass=$((pass + 1)) || failed "adapters.json after disable"
expect 0 "enabled codex" "" adapters enable codex
expect 0 "enabled kilo" "" adapters enable kilo
[[ $(cat "$state/adapters.json") == "{}" ]] && pass=$((pass + 1)) || failed "adapters.json after enabling all: $(cat "$state/adapters.json")"
expect 0 "enabled codex" "" adapters enable codex --state-dir "$work/other-state"
[[ $(cat "$work/other-state/adapters.json") == "{}" ]] && pass=$((pass + 1)) || failed "--state-dir not used"
# Real-shaped native homes: every built-in adapter is listed with its declarations.
mkdir -p "$HOME/.claude/projects" "$HOME/.codex/sessions" "$HOME/.codex/memories"
printf '# global\n' >"$HOME/.claude/CLAUDE.md"
printf '# codex\n' >"$HOME/.codex/AGENTS.md"
run adapters list
[[ $rc -eq 0 && -z $err && $out == "Installed adapters:"$'\n'"  claude-code [enabled]"$'\n'"    supported surfaces: cli, desktop"$'\n'*"    basenames:   CLAUDE.md, AGENTS.md, SKILL.md, .mcp.json, .claude.json"$'\n'"  codex [enabled]"$'\n'"    supported surfaces: cli, desktop"$'\n'*"    artifacts:   memory=true skill=true tool=true conversation=true"$'\n'"    tool kinds:  mcp-server"$'\n'"    basenames:   AGENTS.md, SKILL.md, config.toml"$'\n'"  hermes [enabled]"$'\n'"    supported surfaces: cli"$'\n'*"    basenames:   MEMORY.md, USER.md, AGENTS.md, SOUL.md, SKILL.md, config.yaml, hermes.yaml, hermes.yml"$'\n'"  openclaw [enabled]"$'\n'*"    basenames:   MEMORY.md, AGENTS.md, CLAUDE.md, DREAMS.md, SKILL.md, openclaw.json, openclaw.jsonc, openclaw.json5"$'\n'"  kilo [enabled]"$'\n'"    supported surfaces: cli"$'\n'*"    basenames:   AGENTS.md, AGENT.md, SKILL.md, kilo.jsonc, mcp.json" ]] \
  && pass=$((pass + 1)) || failed "adapters list: rc=$rc [$out] [$err]"
# A corrupt file is reported, never read as "all on", and left for the user to repair.
printf '{"disabled": [' >"$state/adapters.json"
expect 0 "Installed adapters:*" "warning: adapterstate: parse $state/adapters.json: *" adapters list
expect 1 "" "error: adapterstate: parse $state/adapters.json: *" adapters disable codex
[[ $(cat "$state/adapters.json") == '{"disabled": [' ]] && pass=$((pass + 1)) || failed "a corrupt file was rewritten"
rm "$state/adapters.json"
# The conformance round trip through the real adapters, each in its own temporary store.
run adapters check claude-code
[[ $rc -eq 0 && -z $err && $out == "torvelin adapters check claude-code"$'\n\n'"  [skip] .claude.json — no shared minimal body"$'\n'"  [ok]   .mcp.json"$'\n'"  [ok]   AGENTS.md"$'\n'"  [ok]   CLAUDE.md"$'\n'"  [ok]   SKILL.md"$'\n\n'"ok: claude-code passes the in-process conformance subset." ]] \
  && pass=$((pass + 1)) || failed "adapters check claude-code: rc=$rc [$out] [$err]"
run adapters check codex
[[ $rc -eq 0 && -z $err && $out == "torvelin adapters check codex"$'\n\n'"  [ok]   AGENTS.md"$'\n'"  [ok]   SKILL.md"$'\n'"  [skip] config.toml — no shared minimal body"$'\n\n'"ok: codex passes the in-process conformance subset." ]] \
  && pass=$((pass + 1)) || failed "adapters check codex: rc=$rc [$out] [$err]"
run adapters check hermes
[[ $rc -eq 0 && -z $err && $out == "torvelin adapters check hermes"$'\n\n'"  [ok]   AGENTS.md"$'\n'"  [ok]   MEMORY.md"$'\n'"  [ok]   SKILL.md"$'\n'"  [skip] SOUL.md — no shared minimal body"$'\n'"  [ok]   USER.md"$'\n'"  [ok]   config.yaml"$'\n'"  [ok]   hermes.yaml"$'\n'"  [ok]   hermes.yml"$'\n\n'"ok: hermes passes the in-process conformance subset." ]] \
  && pass=$((pass + 1)) || failed "adapters check hermes: rc=$rc [$out] [$err]"
run adapters check kilo
[[ $rc -eq 0 && -z $err && $out == "torvelin adapters check kilo"$'\n\n'"  [ok]   AGENT.md"$'\n'"  [ok]   AGENTS.md"$'\n'"  [ok]   SKILL.md"$'\n'"  [ok]   kilo.jsonc"$'\n'"  [skip] mcp.json — no shared minimal body"$'\n\n'"ok: kilo passes the in-process conformance subset." ]] \
  && pass=$((pass + 1)) || failed "adapters check kilo: rc=$rc [$out] [$err]"
run adapters check openclaw
[[ $rc -eq 0 && -z $err && $out == "torvelin adapters check openclaw"$'\n\n'"  [ok]   AGENTS.md"$'\n'"  [ok]   CLAUDE.md"$'\n'"  [ok]   DREAMS.md"$'\n'"  [ok]   MEMORY.md"$'\n'"  [ok]   SKILL.md"$'\n'"  [ok]   openclaw.json"$'\n'"  [ok]   openclaw.json5"$'\n'"  [ok]   openclaw.jsonc"$'\n\n'"ok: openclaw passes the in-process conformance subset." ]] \
  && pass=$((pass + 1)) || failed "adapters check openclaw: rc=$rc [$out] [$err]"
leftover=$(find "$work" -maxdepth 1 -name 'torvelin-adapters-check-*')
[[ -z $leftover ]] && pass=$((pass + 1)) || failed "check left temporary folders: $leftover"

# ---- watch ----------------------------------------------------------------------------------------
# A memory file written into the watched folder is imported once: a rewrite with the same bytes
# is suppressed by the content digest.
wdir=$work/watched
mkdir -p "$wdir"
"$bin" watch claude-code "$wdir" --quiet 50ms --store "$work/wstore" >"$work/watch-out" 2>"$work/watch-err" &
wpid=$!
for ((i = 0; i < 200; i++)); do
  [[ $(cat "$work/watch-out") == *"Ctrl-C to stop"* ]] && break
  sleep 0.05
done
printf '# notes\n' >"$wdir/CLAUDE.md"
for ((i = 0; i < 200; i++)); do
  [[ $(cat "$work/watch-out") == *"watch: imported"* ]] && break
  sleep 0.05
done
printf '# notes\n' >"$wdir/CLAUDE.md"
sleep 0.3  # longer than the quiet period: a second import would have been written by now
kill -INT "$wpid"
wait "$wpid"
wrc=$?
wout=$(cat "$work/watch-out")
[[ $wrc -eq 0 && ! -s $work/watch-err && $wout == "watch: monitoring $wdir for claude-code (non-recursive, quiet=50ms); Ctrl-C to stop"$'\n'"watch: imported CLAUDE.md (claude-code) → "*$'\n'"watch: stopped" ]] \
  && pass=$((pass + 1)) || failed "watch claude-code: rc=$wrc [$wout] [$(cat "$work/watch-err")]"
[[ $(grep -c "watch: imported" <<<"$wout") -eq 1 ]] && pass=$((pass + 1)) || failed "watch imported more than once: [$wout]"
expect 1 "" 'error: unknown adapter "nope"' adapters check nope

# ---- hermes -----------------------------------------------------------------------------------------
# Sessions of a Hermes-shaped state.db into a store and back into another database; the watcher in
# the foreground until SIGINT.
schema=$(cd "$(dirname "$0")/../../internal/adapter/hermes/db/testdata" && pwd)/hermes_schema.sql
hdb=$work/hermes/state.db
mkdir -p "$work/hermes"
sqlite3 "$hdb" <"$schema" >/dev/null
sqlite3 "$hdb" "INSERT INTO sessions (id, source, started_at, title) VALUES ('h-1', 'cli', 1734000000, 'Plan');
  INSERT INTO messages (session_id, role, content, timestamp) VALUES ('h-1', 'user', 'plan it', 1734000001);"
hs=(--store "$work/hstore" --db "$hdb")
expect 0 "*hermes * Hermes-specific subcommands (SQLite-backed conversation kind)*" "" --help
run hermes export-sessions "${hs[@]}"
hid=$out
[[ $rc -eq 0 && $hid =~ ^[0-9a-f-]{36}$ && -z $err ]] && pass=$((pass + 1)) || failed "hermes export-sessions: rc=$rc [$out] [$err]"
expect 0 "$hid" "" hermes export-sessions "${hs[@]}"
expect 0 "" "no sessions matched" hermes export-sessions "${hs[@]}" --since 1734000000
expect 1 "" 'error: invalid --since "soon" (expected unix seconds)' hermes export-sessions "${hs[@]}" --since soon
expect 0 "" "no conversation artifacts in store" hermes import-sessions --store "$work/hempty" --db "$hdb"
odb=$work/hermes/other.db
sqlite3 "$odb" <"$schema" >/dev/null
expect 0 "$hid" "" hermes import-sessions --store "$work/hstore" --db "$odb"
[[ $(sqlite3 "$odb" "SELECT id, source, title FROM sessions;") == "h-1|cli|Plan" ]] && pass=$((pass + 1)) || failed "import-sessions wrote [$(sqlite3 "$odb" "SELECT * FROM sessions;")]"
expect 1 "" 'error: export nope: hermes: artifact nope not found as memory, skill, tool, or conversation' hermes import-sessions --store "$work/hstore" --db "$odb" --artifact nope
expect 1 "" 'error: invalid --direction "Both" (expected outbound | inbound | both)' hermes watch "${hs[@]}" --direction Both
"$bin" hermes watch "${hs[@]}" --interval 100ms --state-file "$work/hermes/watch.json" >"$work/hw-out" 2>"$work/hw-err" &
hpid=$!
# Waits of up to a minute each: on a loaded machine the watcher's start and its first poll can
# take seconds.
for ((i = 0; i < 1200; i++)); do
  [[ $(cat "$work/hw-err") == *"hermeswatch starting"* ]] && break
  sleep 0.05
done
# One transaction: a tick between the two rows would sync the session without its message.
sqlite3 -cmd ".timeout 5000" "$hdb" "BEGIN; INSERT INTO sessions (id, source, started_at) VALUES ('h-2', 'cli', 1734000100);
  INSERT INTO messages (session_id, role, content, timestamp) VALUES ('h-2', 'user', 'second', 1734000101); COMMIT;"
for ((i = 0; i < 1200; i++)); do
  [[ $(cat "$work/hw-err") == *"hermeswatch synced artifacts [count 1 direction both"* ]] && break
  sleep 0.05
done
kill -INT "$hpid"
wait "$hpid"
hrc=$?
herr=$(cat "$work/hw-err")
[[ $hrc -eq 0 && ! -s $work/hw-out && $herr == "hermeswatch: polling $hdb every 100ms (Ctrl-C to stop)"$'\n'"INFO  hermeswatch: hermeswatch starting [db $hdb interval 100ms direction both state_file $work/hermes/watch.json]"*"hermeswatch synced artifacts [count 1 direction both hwm 1.734000101e+09]"*"INFO  hermeswatch: hermeswatch exiting [reason context canceled]" ]] \
  && pass=$((pass + 1)) || failed "hermes watch: rc=$hrc [$(cat "$work/hw-out")] [$herr]"
[[ $($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["inbound_format_gate_version"])' "$work/hermes/watch.json") == 3 ]] \
  && pass=$((pass + 1)) || failed "hermes watch state file: [$(cat "$work/hermes/watch.json")]"

# ---- the sync engine from the command line --------------------------------------------------------
# sync DIR, sync run-once and watch each run the engine in a fresh home; the change must land.
# wait_for FILE PATTERN: up to 10 s for FILE to exist and match the bash pattern.
wait_for() {
  for ((i = 0; i < 200; i++)); do
    [[ -f $1 && $(cat "$1") == $2 ]] && return 0
    sleep 0.05
  done
  return 1
}
# engine_case NAME: a fresh home with a project folder $proj; sets HOME for the case.
engine_case() {
  case_name=$1
  export HOME=$work/engine-$1
  proj=$HOME/proj
  mkdir -p "$proj"
}
# background NAME ARGS...: starts the program with its output in $HOME/NAME.out and waits for its
# "Ctrl-C to stop" line; sets bpid.
background() {
  local name=$1
  shift
  "$bin" "$@" >"$HOME/$name.out" 2>"$HOME/$name.err" &
  bpid=$!
  wait_for "$HOME/$name.out" "*Ctrl-C to stop*" || failed "$case_name: no start line: $(cat "$HOME/$name.out" "$HOME/$name.err")"
}
stop() {  # stop NAME PATTERN: SIGINT, a clean exit, and the output matching PATTERN
  kill -INT "$bpid"
  wait "$bpid"
  local brc=$?
  [[ $brc -eq 0 && ! -s $HOME/$1.err && $(cat "$HOME/$1.out") == $2 ]] && pass=$((pass + 1)) \
    || failed "$case_name: rc=$brc [$(cat "$HOME/$1.out")] [$(cat "$HOME/$1.err")]"
}
saved_home=$HOME

# sync DIR: a Claude Code memory is imported and written into Codex's file beside it.
engine_case sync-dir
background sync sync "$proj" --quiet 100ms
printf '# engine notes\n' >"$proj/CLAUDE.md"
wait_for "$proj/AGENTS.md" "*engine notes*" && pass=$((pass + 1)) || failed "sync DIR: AGENTS.md not written"
stop sync "sync: watching $proj (non-recursive, 4 adapters: claude-code, codex, kilo, hermes); Ctrl-C to stop"$'\n'"sync: stopped"

# sync run-once: the memory sync DIR imported goes into Codex once the switches and rules allow.
rm "$proj/AGENTS.md"
run sync run-once --from claude-code --to codex --context-dir "$proj"
[[ $rc -eq 0 && $out == *"  exported:   0"$'\n'"  skipped:    1"*"withheld: source_sync_disabled"* && ! -e $proj/AGENTS.md ]] \
  && pass=$((pass + 1)) || failed "run-once with fan-out off: rc=$rc [$out] [$err]"
expect 0 "*" "" sync enable --all
printf '[[sync.rules]]\nname = "to-codex"\nroute.agents = ["codex"]\n' >"$HOME/.torvelin/rules.toml"
run sync run-once --from claude-code --to codex --context-dir "$proj"
[[ $rc -eq 0 && $out == *"  exported:   1"* ]] && wait_for "$proj/AGENTS.md" "*engine notes*" \
  && pass=$((pass + 1)) || failed "run-once: rc=$rc [$out] [$err]"

# watch: a Codex memory lands in the store, and no other agent's file is written.
engine_case watch
background watch watch codex "$proj" --quiet 100ms
printf '# watched notes\n' >"$proj/AGENTS.md"
wait_for "$HOME/watch.out" "*watch: imported AGENTS.md (codex) → *" && pass=$((pass + 1)) || failed "watch: nothing imported"
stop watch "watch: monitoring $proj for codex (non-recursive, quiet=100ms); Ctrl-C to stop"$'\n'"watch: imported AGENTS.md (codex) → "*$'\n'"watch: stopped"
ls "$HOME"/.torvelin/store/tcf/memories/*.json >/dev/null 2>&1 && [[ ! -e $proj/CLAUDE.md ]] \
  && pass=$((pass + 1)) || failed "watch: no memory record, or another agent written"
export HOME=$saved_home

# ---- update and doctor ---------------------------------------------------------------------------
# A development build is answered locally: no release listing is asked, nothing is written.
expect 20 "This is a source or development build; update the checkout and rebuild it.*" "" update
expect 20 '{"schema":"torvelin.update-result/v1","status":"manager_delegated","install_method":"source",*"manager_command":null,*' "" update --json --check
[[ ! -e $HOME/.torvelin/state/update-floor ]] && pass=$((pass + 1)) || failed "a source build wrote the update floor"
mkdir -p "$HOME/.torvelin/logs"
printf 'user %s mailed ops@example.com digest %s\n' "$HOME" "$(printf 'ab%.0s' {1..32})" >"$HOME/.torvelin/logs/torvelind.log"
run doctor
[[ $rc -eq 0 && $out == *'path:     $HOME/.torvelin/logs/torvelind.log'*'user $HOME mailed <redacted-email> digest <redacted-token>'* && $out != *"$HOME"* ]] \
  && pass=$((pass + 1)) || failed "doctor: rc=$rc [$out]"
# The report counts the secret store's pairs without reading a value; a named value's sidecar
# is the store's own record, not a pair.
mkdir -p -m 700 "$HOME/.torvelin/secrets/0190a8c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f" "$HOME/.torvelin/secrets/.meta"
printf 'v' >"$HOME/.torvelin/secrets/0190a8c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f/token"
printf 'v' >"$HOME/.torvelin/secrets/api-token"
printf '{}' >"$HOME/.torvelin/secrets/.meta/api-token.json"
chmod 600 "$HOME/.torvelin/secrets/0190a8c2-7b1e-7c3d-8e4f-5a6b7c8d9e0f/token" "$HOME/.torvelin/secrets/api-token" "$HOME/.torvelin/secrets/.meta/api-token.json"
run doctor
[[ $rc -eq 0 && $out == *'pairs:    1 (across 1 artifacts)'*'--- pending projects ---'$'\n''pending: 0'* ]] \
  && pass=$((pass + 1)) || failed "doctor services: rc=$rc [$out]"

# ---- completion -----------------------------------------------------------------------------------
run completion bash
script=$out
words=$(bash -c "$script"$'\nCOMP_WORDS=(torvelin config s); COMP_CWORD=2; _torvelin; echo "${COMPREPLY[*]}"')
[[ $words == "schema set show" ]] && pass=$((pass + 1)) || failed "completion of 'config s': [$words]"

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
