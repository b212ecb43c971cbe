#!/usr/bin/env bash
# The agent under Xvfb with a real notification area (trayer): the icon appears, a right click
# opens the menu, then the About box and the diagnosis window; a screenshot of each is written to
# the screenshot folder; the stop entry ends the agent with status 0.
# Usage: tray-end-to-end.sh AGENT TEST_BACKEND APILEC_SIM SCREENSHOT_DIR
set -euo pipefail
agent=$1 backend=$2 sim=$3 shots=$4
mkdir -p "$shots"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; echo "--- agent output"; cat "$work/agent.log" 2>/dev/null || true; exit 1; }
for tool in Xvfb xdpyinfo trayer xdotool import md5sum; do
  command -v "$tool" >/dev/null || fail "missing: $tool (scripts/setup installs it)"
done
# Waits up to 20 s for a command to succeed.
until_ok() { for _ in $(seq 200); do if "$@" >/dev/null 2>&1; then return 0; fi; sleep 0.1; done; return 1; }
# A picture once two captures in a row are alike: a window just mapped may not be drawn yet.
shot() {
  local last="" now
  for _ in $(seq 50); do
    now=$(import -window root rgb:- | md5sum)
    [ "$now" = "$last" ] && break
    last=$now
  done
  import -window root "$shots/$1.png"
  echo "screenshot $shots/$1.png"
}

# Xvfb picks a free display and writes its number once it accepts clients: a fixed or random
# number may be another run's server. It never resets: the last tool to leave would end the tray
# host with it.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
until_ok test -s "$work/display" || fail "no X server"
export DISPLAY=:$(head -n 1 "$work/display")
until_ok xdpyinfo || fail "no X server"
trayer --edge top --align left --widthtype pixel --width 120 --heighttype pixel --height 48 \
  --SetDockType true --transparent false --tint 0x404040 >"$work/trayer.log" 2>&1 &
pids+=($!)
until_ok xdotool search --class trayer || fail "no tray host"

# An installation folder with the simulated Vitale library and a local backend.
home=$work/home
mkdir -p "$home/santesocial/api_lec"
touch "$home/mivora-agent"
printf '[LECTEUR]\r\nMode=FLIP_FLOP\r\n' >"$home/santesocial/api_lec/api_lec.ini"
echo tables >"$home/santesocial/api_lec/tablebin.hab"
echo tables >"$home/santesocial/api_lec/tablebin.lec"
ln -s "$sim" "$home/santesocial/api_lec/libapileclux64.so"
cat >"$home/santesocial/api_lec/scenario.json" <<'JSON'
{"readers": [{"name": "Lecteur"}], "informationsText": "<informations><apiLecVitale><version>6.10</version></apiLecVitale></informations>"}
JSON
export APILEC_SCENARIO=$home/santesocial/api_lec/scenario.json
export MIVORA_CPS_MODULE_PATH=/usr/lib/softhsm/libsofthsm2.so
port=$((20000 + RANDOM % 20000))
"$backend" "$port" >"$work/backend.log" 2>&1 &
pids+=($!)
until_ok grep -q listening "$work/backend.log" || fail "no backend"

cd "$work"
# No session bus, hence no StatusNotifierItem host: the icon goes to the X11 tray.
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus "$agent" mivora.agent.singleInstance=false "-DMIVORA_HOME=$home" "mvr.url=ws://127.0.0.1:$port" \
  server.port=0 "mivora.agent.diagnosis.portalUrl=https://127.0.0.1:9/" >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
until_ok grep -q "addTrayIcon()" "$work/agent.log" || fail "no tray icon added"
until_ok grep -q "agent connected" "$work/backend.log" || fail "the link did not connect"

# The agent's window that the tray host holds, by geometry.
geometry() { xdotool getwindowgeometry --shell "$1" | grep -E '^(X|Y|WIDTH|HEIGHT)=' | tr '\n' ' '; }
docked_icon() {
  local X Y WIDTH HEIGHT ax ay aw ah id
  eval "$(geometry "$(xdotool search --onlyvisible --class trayer | head -n 1)")"
  ax=$X ay=$Y aw=$WIDTH ah=$HEIGHT
  for id in $(xdotool search --onlyvisible --class mivora-agent); do
    eval "$(geometry "$id")"
    if [ "$WIDTH" -gt 0 ] && [ "$X" -ge "$ax" ] && [ "$Y" -ge "$ay" ] &&
      [ $((X + WIDTH)) -le $((ax + aw)) ] && [ $((Y + HEIGHT)) -le $((ay + ah)) ]; then
      echo "$((X + WIDTH / 2)) $((Y + HEIGHT / 2))"
      return 0
    fi
  done
  return 1
}
until_ok docked_icon || fail "the tray host holds no icon of the agent"
read -r icon_x icon_y < <(docked_icon)
shot tray-icon

# The menu: a window of the agent wider than any icon.
menu_shown() {
  local X Y WIDTH HEIGHT id
  for id in $(xdotool search --onlyvisible --class mivora-agent); do
    eval "$(geometry "$id")"
    [ "$WIDTH" -gt 100 ] && return 0
  done
  return 1
}
open_menu() {
  xdotool mousemove "$icon_x" "$icon_y" click 3
  until_ok menu_shown || fail "no menu under the icon"
}
open_menu
shot tray-menu
xdotool key Down Return  # À propos
until_ok xdotool search --onlyvisible --name "Lecteur PCSC" || fail "no About box"
shot about-box
# No window manager: the box is given the keyboard, then Enter presses its OK button.
press_ok() { xdotool search --onlyvisible --name "$1" windowfocus --sync; xdotool key Return; }
press_ok "Lecteur PCSC"
until_ok bash -c "! xdotool search --onlyvisible --name 'Lecteur PCSC'" || fail "About box still open"

open_menu
xdotool key Down Down Down Return  # Diagnostique
until_ok xdotool search --onlyvisible --name "^Diagnostique$" || fail "no diagnosis window"
shot diagnosis
press_ok "^Diagnostique$"
until_ok bash -c "! xdotool search --onlyvisible --name '^Diagnostique$'" || fail "diagnosis still open"

open_menu
xdotool key Down Down Down Down Return  # Configuration proxy http
until_ok xdotool search --onlyvisible --name "^Configuration$" || fail "no proxy form"
shot proxy-form
xdotool search --onlyvisible --name "^Configuration$" windowfocus --sync
xdotool key Escape  # Cancel: nothing saved
until_ok bash -c "! xdotool search --onlyvisible --name '^Configuration$'" || fail "proxy form still open"
[ ! -e "$home/Mivora-agent.vmoptions" ] || fail "Cancel wrote the options file"

open_menu
xdotool key Up Return  # Arréter la Mivora
status=0
wait "$agent_pid" || status=$?
[ "$status" -eq 0 ] || fail "the agent ended with status $status"
grep -q "Mivora - shutdown" "$work/agent.log" || fail "no orderly close"
echo "PASS"
