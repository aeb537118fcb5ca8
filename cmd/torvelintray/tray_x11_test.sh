#!/usr/bin/env bash
# The tray on a real X server: Xvfb as the display, trayer as the tray host, started after the tray
# (whose icon appears once the host runs). The icon shows the error colour at start and the idle
# colour once the status feed reports a running daemon; a right click opens the menu (a visible
# window of the tray's process; its screenshot is kept in the artifact folder); the Quit item
# ends the tray with status 0. Then the menu's actions on a second run: "Pause sync" writes the
# global pause and turns the icon amber at the next tick, "Custom…" pauses for what is typed into
# its dialog, About opens a window titled "Torvelin Tray", and a `web open` that never returns does
# not stop Quit. Exits 77 (skipped) with the reason when a program it needs is missing.
# Usage: tray_x11_test.sh <path to torvelintray> [artifact folder]
set -u
tray=$(realpath "$1")
artifacts=${2:-$(mktemp -d)}
for need in Xvfb:xvfb trayer:trayer xdotool:xdotool import:imagemagick convert:imagemagick; do
  if ! command -v "${need%%:*}" >/dev/null 2>&1; then
    echo "SKIP: ${need%%:*} is not installed (Debian package ${need##*:})"
    exit 77
  fi
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$artifacts" "$work/home" "$work/runtime" "$work/state"
chmod 700 "$work/runtime"

fail=0
failed() { fail=$((fail + 1)); echo "FAIL $*"; }
wait_for() {  # wait_for SECONDS COMMAND...: polls every 50 ms
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS >= end)) && return 1
    sleep 0.05
  done
}

# The display: Xvfb picks a free number and reports it on descriptor 3.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 20 test -s "$work/display" || { echo "SKIP: Xvfb did not start"; exit 77; }
export DISPLAY=":$(cat "$work/display")"
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

# The status program: nothing until told, then a running daemon, idle, every 200 ms.
cat >"$work/torvelin" <<'STUB'
#!/bin/sh
dir=$(dirname "$0")
while :; do
  if [ -e "$dir/go" ]; then
    echo '{"timestamp":"2026-01-01T00:00:00Z","daemonAvailable":true,"daemonInfo":{"pid":1,"watchedDir":"/w"},"conflictCount":0}'
  fi
  sleep 0.2
done
STUB
chmod 700 "$work/torvelin"

"$tray" --torvelin "$work/torvelin" --state-dir "$work/state" --interval 1s 2>"$work/tray.log" &
tray_pid=$!
pids+=($tray_pid)

visible_windows() { xdotool search --onlyvisible --pid "$tray_pid" 2>/dev/null | sort; }

# The tray came first: it says so once and runs on; the host that starts later embeds its icon.
no_host_logged() { grep -q "no system tray host" "$work/tray.log"; }
wait_for 20 no_host_logged || failed "the missing tray host is not logged"
[ "$(visible_windows | wc -l)" = 0 ] || failed "an icon window without a tray host"
trayer --edge top --align right --widthtype pixel --width 96 --heighttype pixel --height 32 \
  --SetDockType true --expand false --transparent false --tint 0x000000 >"$work/trayer.log" 2>&1 &
pids+=($!)
icon_window=""
find_icon() {
  icon_window=$(visible_windows | head -1)
  [ -n "$icon_window" ]
}
wait_for 20 find_icon || failed "no icon window of the tray's process once the host runs"
eval "$(xdotool getwindowgeometry --shell "$icon_window")"  # X Y WIDTH HEIGHT
# The status dot's centre, pixel 24 of 32 each way, wherever the host scaled the icon to.
dot_x=$((X + (24 * WIDTH + WIDTH / 2) / 32))
dot_y=$((Y + (24 * HEIGHT + HEIGHT / 2) / 32))

pixel() {  # the #RRGGBB at the dot
  import -window root "$work/shot.png" 2>/dev/null &&
    convert "$work/shot.png" -crop "1x1+$dot_x+$dot_y" -depth 8 txt:- 2>/dev/null |
    grep -o '#[0-9A-F]\{6\}' | head -1
}
near() {  # near #RRGGBB #RRGGBB: every channel within 12
  local a=$1 b=$2 i
  for i in 1 3 5; do
    local d=$((16#${a:i:2} - 16#${b:i:2}))
    ((d < -12 || d > 12)) && return 1
  done
  return 0
}
dot_is() { near "$(pixel)" "$1"; }

wait_for 10 dot_is "#FF453A" || failed "the icon is not red at start: $(pixel)"
cp "$work/shot.png" "$artifacts/icon-start.png" 2>/dev/null
touch "$work/go"
wait_for 10 dot_is "#30D158" || failed "the icon is not green after a snapshot: $(pixel)"
cp "$work/shot.png" "$artifacts/icon-idle.png" 2>/dev/null

before=$(visible_windows | wc -l)
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
menu_open() { [ "$(visible_windows | wc -l)" -gt "$before" ]; }
if wait_for 10 menu_open; then
  import -window root "$artifacts/menu.png" 2>/dev/null
else
  failed "a right click showed no menu window"
fi

# Up from no selection lands on the last item, Quit.
xdotool key Up Return
rc=timeout
for _ in $(seq 1 100); do
  if ! kill -0 "$tray_pid" 2>/dev/null; then
    wait "$tray_pid"
    rc=$?
    break
  fi
  sleep 0.1
done
[ "$rc" = 0 ] || failed "Quit did not end the tray with 0 (status $rc)"
grep -q "tray shutdown: user clicked the Quit menu item" "$work/tray.log" ||
  failed "the log does not name the Quit item"
cp "$work/tray.log" "$artifacts/tray.log"

# ---- The actions, on a second run -----------------------------------------------------------
# The main program: the status feed as above; `web open` never returns.
cat >"$work/torvelin" <<'STUB'
#!/bin/sh
dir=$(dirname "$0")
echo "$*" >>"$dir/runs.log"
[ "$1" = web ] && exec sleep 600
while :; do
  echo '{"timestamp":"2026-01-01T00:00:00Z","daemonAvailable":true,"daemonInfo":{"pid":1,"watchedDir":"/w"},"conflictCount":0}'
  sleep 0.2
done
STUB
"$tray" --torvelin "$work/torvelin" --state-dir "$work/state" --interval 1s --active-window 1s \
  2>"$work/tray2.log" &
tray_pid=$!
pids+=($tray_pid)
icon_window=""
wait_for 20 find_icon || failed "second run: no icon window"
eval "$(xdotool getwindowgeometry --shell "$icon_window")"
dot_x=$((X + (24 * WIDTH + WIDTH / 2) / 32))
dot_y=$((Y + (24 * HEIGHT + HEIGHT / 2) / 32))
wait_for 10 dot_is "#30D158" || failed "second run: the icon is not green: $(pixel)"

# menu KEYS...: opens the menu and presses the keys. The enabled items, top down: Open Torvelin,
# Open watched directory, Pause/Resume sync, Stop daemon, Pause sync for…, Open logs, Open status
# report, Open config, About, Quit (the others are disabled while nothing is in conflict).
menu() {
  local n
  n=$(visible_windows | wc -l)
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
  more_windows() { [ "$(visible_windows | wc -l)" -gt "$n" ]; }
  wait_for 10 more_windows || { failed "no menu for: $*"; return 1; }
  sleep 0.2
  xdotool key --delay 100 "$@"
}
pause_file=$work/state/sync-pause.json
pause_json() { /usr/bin/python3 -c "import json,sys; d=json.load(open(sys.argv[1]))['global']; print(d['paused'], d['until'])" "$pause_file" 2>/dev/null; }

menu Down Down Down Return
globally_paused() { pause_json | grep -q '^True 0001-01-01'; }
wait_for 10 globally_paused || failed "\"Pause sync\" wrote no global pause: $(pause_json)"
wait_for 10 dot_is "#FFD60A" || failed "the icon is not amber once paused: $(pixel)"
cp "$work/shot.png" "$artifacts/icon-paused.png" 2>/dev/null

# Custom…: the last item of "Pause sync for…"; 90m typed into the dialog.
menu Down Down Down Down Down Right Up Return
prompt_window=""
find_prompt() { prompt_window=$(xdotool search --onlyvisible --name '^Torvelin$' 2>/dev/null | head -1); [ -n "$prompt_window" ]; }
if wait_for 10 find_prompt; then
  import -window root "$artifacts/custom-prompt.png" 2>/dev/null
  xdotool windowactivate --sync "$prompt_window" 2>/dev/null || xdotool windowfocus "$prompt_window"
  xdotool key --delay 50 ctrl+a BackSpace
  xdotool type --delay 50 90m
  xdotool key Return
  paused_90m() {
    /usr/bin/python3 - "$pause_file" <<'PY'
import datetime, json, sys
g = json.load(open(sys.argv[1]))["global"]
until = datetime.datetime.fromisoformat(g["until"].replace("Z", "+00:00"))
left = (until - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
sys.exit(0 if g["paused"] and 89 * 60 < left <= 90 * 60 else 1)
PY
  }
  wait_for 10 paused_90m || failed "\"Custom…\" with 90m did not pause for 90 minutes: $(pause_json)"
else
  failed "\"Custom…\" showed no dialog"
fi

menu Up Up Return
about_open() { xdotool search --onlyvisible --name '^Torvelin Tray$' >/dev/null 2>&1; }
if wait_for 10 about_open; then
  import -window root "$artifacts/about.png" 2>/dev/null
else
  failed "About opened no window titled \"Torvelin Tray\""
fi

# Open Torvelin runs `web open`, which hangs; Quit still ends the tray, and the command with it.
menu Down Return
web_started() { grep -q '^web open' "$work/runs.log" 2>/dev/null; }
wait_for 10 web_started || failed "Open Torvelin did not run \"web open\""
menu Up Return
rc=timeout
for _ in $(seq 1 100); do
  if ! kill -0 "$tray_pid" 2>/dev/null; then
    wait "$tray_pid"
    rc=$?
    break
  fi
  sleep 0.1
done
[ "$rc" = 0 ] || failed "Quit during a hung \"web open\" did not end the tray with 0 (status $rc)"
cp "$work/tray2.log" "$artifacts/tray2.log"

if ((fail)); then
  echo "--- tray log"
  cat "$work/tray.log"
  echo "--- second run's log"
  cat "$work/tray2.log" 2>/dev/null
  exit 1
fi
echo "all X server checks passed (screenshots in $artifacts)"
