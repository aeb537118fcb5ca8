#!/usr/bin/env bash
# The tray on a real X server: Xvfb as the display, trayer as the tray host, started after the tray
# (whose icon appears once the host runs). The icon shows the error colour at start and the idle
# colour once the status feed reports a running daemon; a right click opens the menu (a visible
# window of the tray's process; its screenshot is kept in the artifact folder); the Quit item
# ends the tray with status 0. Exits 77 (skipped) with the reason when a program it needs is
# missing.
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

if ((fail)); then
  echo "--- tray log"
  cat "$work/tray.log"
  exit 1
fi
echo "all X server checks passed (screenshots in $artifacts)"
