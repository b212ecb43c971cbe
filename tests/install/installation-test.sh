#!/usr/bin/env bash
# The installation as people get it, on a clean tree:
# - the Debian package (CPack): its files, its control fields (the libc it declares covers what
#   both binaries need), lintian, its desktop entries (desktop-file-validate), its icons;
#   unpacked into a scratch root that stands for "/", its mvr:// handler is the default one
#   (xdg-mime) and xdg-open 'mvr://open?k=v' starts the unpacked agent with k = v; run by a person
#   who cannot write to the root-owned folder, the agent says so and logs to that person's file;
# - the package installed by dpkg in a private root (a mount namespace, an overlay over "/" and a
#   chroot: this machine's own system is never touched): the command on the PATH, started from
#   any folder (its own among them), becomes the agent of the installation folder, a mistyped
#   option leaves the person's running agent alone, the man page; a second package of
#   a newer version, built in a build folder beside BUILD_DIR, upgrades it keeping the
#   administrator's configuration, edited in /etc or by sed -i on the folder's link, also from the
#   previous layout, whose package shipped that link; purge removes the folder and nothing of the
#   person's files;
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
  rm -rf "$work" ${next:+"$next"}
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
  Xvfb xdpyinfo identify lintian man readelf unshare chroot ninja; do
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
[ "$(dpkg-deb -f "$deb" Recommends)" = "pcscd, qt6-wayland" ] || fail "Recommends"
icon_sizes="16 22 24 32 48 64 128 256"
expected=(./etc/xdg/autostart/mivora-agent.desktop ./usr/share/applications/mivora-agent.desktop
  ./etc/opt/mivora-agent/application.yml ./opt/mivora-agent/libmivora-desktop-qt.so
  ./opt/mivora-agent/mivora-agent ./opt/mivora-agent/images/16X16.png
  ./opt/mivora-agent/images/48.png ./opt/mivora-agent/images/background-cps.png
  ./opt/mivora-agent/images/background-vitale.png ./usr/share/doc/mivora-agent/copyright
  ./usr/share/doc/mivora-agent/changelog.gz ./usr/share/man/man1/mivora-agent.1.gz
  ./usr/bin/mivora-agent)
for size in $icon_sizes; do expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/mivora-agent.png"); done
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^[dl]/ {print $6}' <<<"$listing" | sort)
[ "$files" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
  fail "the package's files:"$'\n'"$files"
grep -q '^drwxr-xr-x root/root .* \./opt/mivora-agent/log/$' <<<"$listing" || fail "no empty log folder"
# No link: the folder's configuration is linked by postinst, so that an upgrade never replaces
# what an administrator put in its place.
links=$(awk '$1 ~ /^l/ {print $6, $7, $8}' <<<"$listing")
[ -z "$links" ] || fail "the package's links:"$'\n'"$links"
grep -q '^-rwxr-xr-x root/root .* \./usr/bin/mivora-agent$' <<<"$listing" || fail "the command on the PATH"
# The command on the PATH names the folder before the caller's own arguments.
[ "$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/mivora-agent | grep -v '^#')" = \
  'exec /opt/mivora-agent/mivora-agent -DMIVORA_HOME=/opt/mivora-agent "$@"' ] ||
  fail "the command on the PATH: $(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/mivora-agent)"
# The notices of the libraries compiled into the agent (lintian checks that each licence named has
# its text).
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/mivora-agent/copyright)
for library in yaml-cpp pugixml spdlog fmt boost; do
  grep -qx "Files: $library/\*" <<<"$copyright" || fail "the copyright file has no notice of $library"
done
for script in preinst postinst postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script"
done
dpkg-deb -I "$deb" conffiles >"$work/conffiles"
[ "$(sort "$work/conffiles")" = "/etc/opt/mivora-agent/application.yml
/etc/xdg/autostart/mivora-agent.desktop" ] || fail "conffiles: $(cat "$work/conffiles")"
version=$(dpkg-deb -f "$deb" Version)

root=$work/root
dpkg-deb -x "$deb" "$root"
# The libc it declares covers the newest symbol version either binary needs (packed relative
# relocations need glibc 2.36).
declared=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([^)]*\)).*/\1/p')
[ -n "$declared" ] || fail "the package does not declare its libc"
for binary in mivora-agent libmivora-desktop-qt.so; do
  needed=$(readelf -V -W "$root/opt/mivora-agent/$binary" | grep -o 'GLIBC_[0-9A-Z_.]*' |
    sed 's/^GLIBC_ABI_DT_RELR$/GLIBC_2.36/; s/^GLIBC_//' | sort -V | tail -n 1)
  [ -n "$needed" ] || fail "$binary: no glibc symbol version read"
  dpkg --compare-versions "$declared" ge "$needed" ||
    fail "$binary needs glibc $needed, the package declares libc6 (>= $declared)"
done
conffile=$root/etc/opt/mivora-agent/application.yml
# The package's configuration names the installation's paths: nothing for the agent to rewrite.
for line in '    name: "/opt/mivora-agent/log/mivora.log"' \
  '      path: "/opt/mivora-agent/santesocial/cps/libcps3_pkcs11_lux.so"' \
  '    libFilePath: "/opt/mivora-agent/santesocial/api_lec/libapileclux64.so"' \
  '    iniFilePath: "/opt/mivora-agent/santesocial/api_lec/api_lec.ini"'; do
  grep -qxF "$line" "$conffile" || fail "the package's configuration lacks: $line"
done
! grep -q '${cps\|${vitale\|${mivora.logFilePath' "$conffile" ||
  fail "the package's configuration holds placeholders"

root=$work/root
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

# The scratch root stands for "/": its entries and configuration name the unpacked folder, the
# folder's link names that configuration, and the system's trigger of the applications folder is
# run as the package's installation would.
sed -i "s|/opt/mivora-agent|$folder|g" "$root"/usr/share/applications/mivora-agent.desktop \
  "$root"/etc/xdg/autostart/mivora-agent.desktop "$conffile"
ln -sfn "$conffile" "$folder/application.yml"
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

# --- The package installed, upgraded and purged by dpkg in a private root.
# The newer version, built as make package builds (its preset: no tests, no benchmarks) beside
# BUILD_DIR (at the same depth, so that the compiler cache serves it) with BUILD_DIR's choices,
# only the agent's targets; removed at the end (it is large). What that build makes of the tree is
# the agent, its module and their libraries alone.
IFS=. read -r major minor patch <<<"$version"
next_version=$major.$minor.$((patch + 1))
next=$(dirname "$build")/$(basename "$build")-next
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cmake -S "$(cache CMAKE_HOME_DIRECTORY)" --preset package -B "$next" -DMIVORA_VERSION="$next_version" \
  -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" -DMIVORA_SANITIZE="$(cache MIVORA_SANITIZE)" \
  -DMIVORA_TSAN="$(cache MIVORA_TSAN)" -DMIVORA_STATIC_LIBS="$(cache MIVORA_STATIC_LIBS)" \
  >"$work/next.log" 2>&1 || { tail -n 30 "$work/next.log"; fail "the newer version's configuration"; }
beyond=$(ninja -C "$next" -t commands all | grep -oE -- '-o [^ ]+' | grep -v '^-o src/' || true)
[ -z "$beyond" ] || fail "the package's build makes more than the agent:"$'\n'"$(sort -u <<<"$beyond" | head)"
cmake --build "$next" -j "${JOBS:-5}" --target mivora-agent desktop_qt_module >>"$work/next.log" 2>&1 ||
  { tail -n 30 "$work/next.log"; fail "the newer version's build"; }
cpack --config "$next/CPackConfig.cmake" -B "$work/next-package" >"$work/cpack-next.log" 2>&1 ||
  { cat "$work/cpack-next.log"; fail "cpack of the newer version failed"; }
next_deb=$(echo "$work"/next-package/mivora-agent_*.deb)
[ "$(dpkg-deb -f "$next_deb" Version)" = "$next_version" ] || fail "the newer package's version"

# What this system holds of the package: the same after the private root's work.
host_state() {
  ls -la /usr/bin/mivora-agent /opt/mivora-agent /etc/opt/mivora-agent 2>&1 || true
  dpkg-query -W mivora-agent 2>&1 || true
}
host_before=$(host_state)
# An overlay over "/" (its writes go to a folder of the test's), /proc and /dev bound, in a mount
# namespace of its own; the commands run chrooted there.
private=$work/private
mkdir -p "$private"/{upper,work,merged}
cp "$deb" "$private/upper/first.deb"
cp "$next_deb" "$private/upper/next.deb"
# The package of the previous layout, which shipped the folder's link to the configuration and had
# no postinst nor preinst: this package, so repacked, at an earlier version.
previous=$work/previous
dpkg-deb -R "$deb" "$previous"
rm "$previous/DEBIAN/preinst" "$previous/DEBIAN/postinst"
ln -s /etc/opt/mivora-agent/application.yml "$previous/opt/mivora-agent/application.yml"
sed -i "s/^Version: .*/Version: $version~previous/" "$previous/DEBIAN/control"
dpkg-deb -b "$previous" "$private/upper/previous.deb" >/dev/null || fail "the previous layout's package"
rm -rf "$previous"
rm -rf "$work/package" "$work/next-package"
mkdir -p "$private/upper/person/api_lec"
cp "$sim" "$private/upper/person/api_lec/libapileclux64.so"
printf '[LECTEUR]\r\nMode=FLIP_FLOP\r\n' >"$private/upper/person/api_lec/api_lec.ini"
echo tables >"$private/upper/person/api_lec/tablebin.hab"
echo tables >"$private/upper/person/api_lec/tablebin.lec"
cat >"$private/upper/person/api_lec/scenario.json" <<'JSON'
{"readers": [{"name": "Lecteur"}], "informationsText": "<informations><apiLecVitale><version>6.10</version></apiLecVitale></informations>"}
JSON
mkdir -p "$private/upper/person/tokens"
echo "directories.tokendir = /person/tokens" >"$private/upper/person/softhsm2.conf"
chown -R "$uid:$uid" "$private/upper/person"
cp "$(dirname "$0")/in-private-root.sh" "$private/upper/in-private-root.sh"
unshare -m --propagation private bash -c '
  set -e
  private=$1
  mount -t overlay overlay -o "lowerdir=/,upperdir=$private/upper,workdir=$private/work" \
    "$private/merged"
  mount --bind /proc "$private/merged/proc"
  mount --rbind /dev "$private/merged/dev"
  shift
  exec chroot "$private/merged" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    bash /in-private-root.sh "$@"' _ "$private" "$uid" "$version" "$next_version" \
  >"$work/private.out" 2>&1 || fail "in the private root: $(tail -n 40 "$work/private.out")"
grep -qx "PASS in the private root" "$work/private.out" || fail "the private root's checks did not end"
sed -n 's/^lintian: //p' "$work/private.out"
[ "$(host_state)" = "$host_before" ] || fail "the private root's installation reached this system"
rm -rf "$private"

# --- A per-user installation, into a folder of the person's.
user=$work/user
home_for "$user"
user_folder=$user/apps/mivora-agent
# As the README says: the folder (every default component), then the entries.
for component in "" user-desktop; do
  env HOME="$user" XDG_DATA_HOME= XDG_CONFIG_HOME= cmake --install "$build" --prefix "$user_folder" --strip \
    ${component:+--component "$component"} >"$work/install-$component.log" 2>&1 ||
    { cat "$work/install-$component.log"; fail "cmake --install ${component:+--component $component}"; }
done
[ ! -L "$user_folder/application.yml" ] &&
  grep -qx '    name: "${mivora.logFilePath:./log/mivora.log}"' "$user_folder/application.yml" ||
  fail "the per-user configuration does not hold its placeholders"
chown -R "$uid:$uid" "$user"
for entry in .local/share/applications .config/autostart; do
  desktop-file-validate "$user/$entry/mivora-agent.desktop" || fail "per-user $entry entry not valid"
done
[ -f "$user/.local/share/icons/hicolor/256x256/apps/mivora-agent.png" ] || fail "per-user icons"
{ [ -d "$user_folder/log" ] && [ -z "$(ls -A "$user_folder/log")" ]; } || fail "per-user log folder"
open_link user "$user" "$work/no-data" "$work/no-config" "$user_folder"
! grep -q "Cannot open the log file" "$work/user.out" || fail "the per-user log folder was refused"
grep -q "Mivora - shutdown" "$user_folder/log/mivora.log" || fail "no log in the per-user folder"
# The folder is the person's: the first start rewrote the placeholders for the next one.
grep -qx "    name: \"$user_folder/log/mivora.log\"" "$user_folder/application.yml" ||
  fail "the per-user configuration was not rewritten for its folder"
echo "PASS"
