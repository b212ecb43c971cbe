#!/usr/bin/env bash
# The installation as people get it, on a clean tree:
# - the Debian package (CPack): its files, its desktop entries (desktop-file-validate), its icons;
#   unpacked into a scratch root that stands for "/", its mvr:// handler is the default one
#   (xdg-mime) and xdg-open 'mvr://open?k=v' starts the unpacked agent with k = v; run by a person
#   who cannot write to the root-owned folder, the agent says so and logs to that person's file;
# - a per-user installation (cmake --install into a folder of the user's, entries in the user's
#   XDG folders): the same through xdg-open, the log in the folder.
# The agents run as a user of their own (a uid no other process has), so that their
# single-instance step cannot stop anybody else's agent.
# Usage: installation-test.sh BUILD_DIR APILEC_SIM
set -euo pipefail
build=$1 sim=$2
work=$(mktemp -d)
pids=()
cleanup() {
  # Every process of the test's own user: an agent that xdg-open left behind on a failure.
  [ -z "${uid:-}" ] || setpriv --reuid="$uid" --regid="$uid" --clear-groups kill -KILL -1 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}
# Waits up to 30 s for a command to succeed.
until_ok() { for _ in $(seq 300); do if "$@" >/dev/null 2>&1; then return 0; fi; sleep 0.1; done; return 1; }

for tool in cpack dpkg-deb desktop-file-validate update-desktop-database xdg-mime xdg-open setpriv \
  Xvfb xdpyinfo identify; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
[ "$(id -u)" -eq 0 ] || fail "run as root: the agents run as a user of their own"
chmod 755 "$work"
uid=$((200000 + $$))
softhsm=/usr/lib/softhsm/libsofthsm2.so

# A virtual display: the agent loads its desktop module from the installation folder.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset -ac 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
pids+=("$!")
until_ok test -s "$work/display" || fail "no X server"
display=:$(head -n 1 "$work/display")
until_ok env DISPLAY="$display" xdpyinfo || fail "no X server"

# A person's home with what the agent needs beside its installation: a token folder for the CPS
# module, the simulated Vitale library, and nothing of another person's desktop.
home_for() {
  local home=$1
  mkdir -p "$home/tokens" "$home/api_lec"
  echo "directories.tokendir = $home/tokens" >"$home/softhsm2.conf"
  printf '[LECTEUR]\r\nMode=FLIP_FLOP\r\n' >"$home/api_lec/api_lec.ini"
  echo tables >"$home/api_lec/tablebin.hab"
  echo tables >"$home/api_lec/tablebin.lec"
  ln -s "$sim" "$home/api_lec/libapileclux64.so"
  cat >"$home/api_lec/scenario.json" <<'JSON'
{"readers": [{"name": "Lecteur"}], "informationsText": "<informations><apiLecVitale><version>6.10</version></apiLecVitale></informations>"}
JSON
  chown -R "$uid:$uid" "$home"
}
# Runs a command as that person, in a clean environment: the link goes nowhere (a refused port)
# and the local endpoint takes any free port.
as_person() {
  local home=$1 data_dirs=$2 config_dirs=$3
  shift 3
  (cd "$home" && setpriv --reuid="$uid" --regid="$uid" --clear-groups env -i \
    PATH=/usr/bin:/bin HOME="$home" DISPLAY="$display" XDG_DATA_DIRS="$data_dirs" \
    XDG_CONFIG_DIRS="$config_dirs" SOFTHSM2_CONF="$home/softhsm2.conf" \
    MIVORA_CPS_MODULE_PATH="$softhsm" MIVORA_VITALE_LIBFILEPATH="$home/api_lec/libapileclux64.so" \
    MIVORA_VITALE_INIFILEPATH="$home/api_lec/api_lec.ini" \
    APILEC_SCENARIO="$home/api_lec/scenario.json" MVR_URL=ws://127.0.0.1:9 SERVER_PORT=0 "$@")
}
# The handler of mvr:// links is the installed entry, and xdg-open starts the installed agent
# with the launch URL's setting; it ends with status 0 on SIGTERM. The agent's output goes to
# NAME.out.
open_link() {
  local name=$1 home=$2 data_dirs=$3 config_dirs=$4 folder=$5
  local handler
  handler=$(as_person "$home" "$data_dirs" "$config_dirs" xdg-mime query default x-scheme-handler/mvr)
  [ "$handler" = "mivora-agent.desktop" ] || fail "$name: the mvr:// handler is '$handler'"
  as_person "$home" "$data_dirs" "$config_dirs" xdg-open 'mvr://open?k=v' >"$work/$name.out" 2>&1 &
  local opener=$!
  pids+=("$opener")
  until_ok grep -q "splash screen hide" "$work/$name.out" || fail "$name: the agent did not start"
  grep -qx "System.setProperty k : v" "$work/$name.out" || fail "$name: k = v was not set"
  local agent
  agent=$(sed -n 's/^PID actuel : //p' "$work/$name.out")
  [ -n "$agent" ] || fail "$name: the agent did not print its process id"
  [ "$(stat -c %u "/proc/$agent")" = "$uid" ] || fail "$name: the agent is not the person's"
  [ "$(readlink "/proc/$agent/exe")" = "$folder/mivora-agent" ] ||
    fail "$name: the agent started is not the installed one"
  grep -q "System property MIVORA_HOME : $folder$" "$work/$name.out" ||
    fail "$name: the agent was not told its installation folder"
  grep -q "$folder/libmivora-desktop-qt.so" "/proc/$agent/maps" ||
    fail "$name: the desktop module was not loaded from the installation folder"
  kill -TERM "$agent"
  local status=0
  wait "$opener" || status=$?
  [ "$status" -eq 0 ] || fail "$name: the agent (through xdg-open) ended with status $status"
}

# --- The package.
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(echo "$work"/package/mivora-agent_*.deb)
[ -f "$deb" ] || fail "no package in $work/package"
[ "$(dpkg-deb -f "$deb" Package)" = mivora-agent ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libqt6widgets6 || fail "the package does not depend on Qt"
icon_sizes="16 22 24 32 48 64 128 256"
expected=(./etc/xdg/autostart/mivora-agent.desktop ./usr/share/applications/mivora-agent.desktop
  ./opt/mivora-agent/application.yml ./opt/mivora-agent/libmivora-desktop-qt.so
  ./opt/mivora-agent/mivora-agent ./opt/mivora-agent/images/16X16.png
  ./opt/mivora-agent/images/48.png ./opt/mivora-agent/images/background-cps.png
  ./opt/mivora-agent/images/background-vitale.png)
for size in $icon_sizes; do expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/mivora-agent.png"); done
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sort)
[ "$files" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
  fail "the package's files:"$'\n'"$files"
grep -q '^drwxr-xr-x root/root .* \./opt/mivora-agent/log/$' <<<"$listing" || fail "no empty log folder"

root=$work/root
dpkg-deb -x "$deb" "$root"
# A test build's agent is large: only one copy of it at a time.
rm -rf "$work/package"
folder=$root/opt/mivora-agent
for entry in usr/share/applications etc/xdg/autostart; do
  desktop-file-validate "$root/$entry/mivora-agent.desktop" || fail "$entry entry not valid"
done
exec_line="Exec=/opt/mivora-agent/mivora-agent -DMIVORA_HOME=/opt/mivora-agent"
exec_line+=" -Dmivora.logFilePath=/opt/mivora-agent/log/mivora.log"
grep -qx "$exec_line %u" "$root/usr/share/applications/mivora-agent.desktop" || fail "handler's Exec"
grep -qx "MimeType=x-scheme-handler/mvr;" "$root/usr/share/applications/mivora-agent.desktop" ||
  fail "handler's MimeType"
grep -qx "$exec_line" "$root/etc/xdg/autostart/mivora-agent.desktop" || fail "autostart's Exec"
for size in $icon_sizes; do
  [ "$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/mivora-agent.png")" = \
    "${size}x${size}" ] || fail "icon of $size px"
done
grep -qx '    name: "${mivora.logFilePath:./log/mivora.log}"' "$folder/application.yml" ||
  fail "the installed configuration does not name the log file"

# The scratch root stands for "/": its entries name the unpacked folder, and the system's
# trigger of the applications folder is run as the package's installation would.
sed -i "s|/opt/mivora-agent|$folder|g" "$root"/usr/share/applications/mivora-agent.desktop \
  "$root"/etc/xdg/autostart/mivora-agent.desktop
update-desktop-database "$root/usr/share/applications"
person=$work/person
home_for "$person"
open_link package "$person" "$root/usr/share" "$root/etc/xdg" "$folder"
# The folder is root's: the log file there cannot be opened, and the person's own file has it.
own_log=$person/.local/state/mivora/log/mivora.log
told="Cannot open the log file $folder/log/mivora.log: .*\. The log goes to $own_log$"
[ "$(grep -c "$told" "$work/package.out")" -eq 1 ] || fail "the log file's failure was not told once"
grep -q "$told" "$own_log" || fail "the person's log file does not say why it is there"
grep -q "Mivora - shutdown" "$own_log" || fail "the person's log file does not hold the close"
[ -z "$(ls -A "$folder/log")" ] || fail "the agent wrote into the root-owned log folder"

rm -rf "$root"

# --- A per-user installation, into a folder of the person's.
user=$work/user
home_for "$user"
user_folder=$user/apps/mivora-agent
for component in agent user-desktop; do
  env HOME="$user" XDG_DATA_HOME= XDG_CONFIG_HOME= cmake --install "$build" --prefix "$user_folder" --strip \
    --component "$component" >"$work/install-$component.log" 2>&1 ||
    { cat "$work/install-$component.log"; fail "cmake --install --component $component"; }
done
chown -R "$uid:$uid" "$user"
for entry in .local/share/applications .config/autostart; do
  desktop-file-validate "$user/$entry/mivora-agent.desktop" || fail "per-user $entry entry not valid"
done
[ -f "$user/.local/share/icons/hicolor/256x256/apps/mivora-agent.png" ] || fail "per-user icons"
{ [ -d "$user_folder/log" ] && [ -z "$(ls -A "$user_folder/log")" ]; } || fail "per-user log folder"
open_link user "$user" "$work/no-data" "$work/no-config" "$user_folder"
! grep -q "Cannot open the log file" "$work/user.out" || fail "the per-user log folder was refused"
grep -q "Mivora - shutdown" "$user_folder/log/mivora.log" || fail "no log in the per-user folder"
echo "PASS"
