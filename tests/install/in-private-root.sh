#!/usr/bin/env bash
# Run by installation-test.sh, chrooted in a private root (an overlay over "/"): the package as an
# administrator installs, upgrades and purges it with dpkg, and as a person runs it.
# Usage: in-private-root.sh UID VERSION NEXT_VERSION (the packages: /first.deb, /next.deb and
# /previous.deb, of the previous layout)
set -euo pipefail
uid=$1 version=$2 next_version=$3
folder=/opt/mivora-agent
conffile=/etc/opt/mivora-agent/application.yml
autostart=/etc/xdg/autostart/mivora-agent.desktop
export DEBIAN_FRONTEND=noninteractive
pids=()
cleanup() {
  setpriv --reuid="$uid" --regid="$uid" --clear-groups kill -KILL -1 2>/dev/null || true
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in /person/*.out /person/.local/state/mivora/log/mivora.log; do
    [ -e "$f" ] && { echo "--- $f"; cat "$f"; }
  done
  exit 1
}
until_ok() { for _ in $(seq 300); do if "$@" >/dev/null 2>&1; then return 0; fi; sleep 0.1; done; return 1; }
# The person's environment: the simulated Vitale library, a token folder, no link to a backend.
person_env=(PATH=/usr/bin:/bin HOME=/person SOFTHSM2_CONF=/person/softhsm2.conf
  MIVORA_VITALE_LIBFILEPATH=/person/api_lec/libapileclux64.so
  MIVORA_VITALE_INIFILEPATH=/person/api_lec/api_lec.ini
  APILEC_SCENARIO=/person/api_lec/scenario.json MVR_URL=ws://127.0.0.1:9 SERVER_PORT=0)
as_person=(setpriv --reuid="$uid" --regid="$uid" --clear-groups env -i "${person_env[@]}"
  MIVORA_CPS_MODULE_PATH=/usr/lib/softhsm/libsofthsm2.so)
cd /person

# Lintian: nothing but the /opt layout (the folder, its configuration in /etc/opt).
lintian --pedantic --tag-display-limit 0 /first.deb >/lintian.txt 2>&1 || true
sed 's/^/lintian: /' /lintian.txt
others=$(grep -E '^[EW]: ' /lintian.txt | grep -vE ': (dir-or-file-in-opt|dir-or-file-in-etc-opt) ' ||
  true)
[ -z "$others" ] || fail "lintian: $others"

dpkg -i /first.deb </dev/null >/person/dpkg-first.out 2>&1 || fail "dpkg -i of version $version"
# The folder's configuration: a link made by postinst, no file of the package's.
[ "$(readlink "$folder/application.yml")" = "$conffile" ] || fail "postinst did not link $folder/application.yml"
! dpkg -S "$folder/application.yml" >/dev/null 2>&1 || fail "$folder/application.yml is the package's"
[ "$(command -v mivora-agent)" = /usr/bin/mivora-agent ] || fail "mivora-agent is not on the PATH"
[ "$("${as_person[@]}" mivora-agent --version)" = "mivora-agent $version" ] ||
  fail "--version of the first package"
MANPAGER=cat MANWIDTH=200 man mivora-agent >/person/man.out 2>&1 || fail "man mivora-agent"
for text in "mivora-agent - card agent" "--version" "mvr://" "mivora.cps.module.path" \
  "mivora.vitale.libFilePath" "unknown option" "$conffile" "$autostart"; do
  grep -qF -- "$text" /person/man.out || fail "the man page does not show: $text"
done

# A person's agent started by its name from any folder, the PATH's own among them (where the
# command is a file named as the agent), finds the installation folder, or the one named among
# its arguments; the command is replaced by the agent itself. Its id is left in $running.
# Usage: start_from FOLDER NAME [HOME ARGUMENT...]
own_log=/person/.local/state/mivora/log/mivora.log
start_from() {
  local dir=$1 name=$2 home=${3:-$folder}
  shift $(($# < 3 ? $# : 3))
  rm -f "$own_log"
  (cd "$dir" && exec "${as_person[@]}" mivora-agent mivora.agent.singleInstance=false "$@") \
    >"/person/$name.out" 2>&1 &
  running=$!
  pids+=("$running")
  # Started: said on the console or, once the log file is open, there.
  until_ok grep -qs "splash screen hide" "/person/$name.out" "$own_log" ||
    fail "$name: the agent on the PATH did not start"
  grep -qx "spring.config.location :$home/application.yml" "/person/$name.out" ||
    fail "$name: the agent on the PATH did not find its folder ($home)"
  ! grep -q "n'a pas été détecté" "/person/$name.out" || fail "$name: the agent on the PATH missed its folder"
  [ "$(readlink "/proc/$running/exe")" = "$folder/mivora-agent" ] ||
    fail "$name: the command did not become the installed agent"
}
stop_running() {
  kill -TERM "$running"
  until_ok sh -c "! kill -0 $running" || fail "the person's agent did not end"
}
start_from /usr/bin from-usr-bin
stop_running
start_from /tmp from-tmp
stop_running
# A folder the person names comes after the command's, and wins.
mkdir -p /person/own
touch /person/own/mivora-agent
printf 'server:\n  port: 0\n' >/person/own/application.yml
chown -R "$uid:$uid" /person/own
start_from /tmp own-folder /person/own -DMIVORA_HOME=/person/own
stop_running
# From the person's home; a mistyped option leaves that agent running.
start_from /person from-home
status=0
"${as_person[@]}" mivora-agent -v >/person/typo.out 2>&1 || status=$?
# Alive: neither gone nor a zombie waiting to be reaped.
state=$(awk '{print $3}' "/proc/$running/stat" 2>/dev/null || true)
[ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ] ||
  fail "mivora-agent -v stopped the person's running agent"
[ "$status" -eq 2 ] || fail "mivora-agent -v ended with status $status"
[ "$(head -n 1 /person/typo.out)" = "mivora-agent: unknown option -v" ] || fail "-v was not named"
grep -q "^Usage: mivora-agent" /person/typo.out || fail "-v was not answered with the usage"
stop_running

# Root's agent, started by its name from "/", until its log (LOG) says it started; its id is left
# in $rooted. With the person's environment, less the CPS module: the configuration names it.
start_root() {
  local name=$1 log=$2
  (cd / && exec env -i "${person_env[@]}" HOME=/root mivora-agent mivora.agent.singleInstance=false \
    >"/person/$name.out" 2>&1) &
  # The subshell execs the agent: its id is the agent's.
  rooted=$!
  pids+=("$rooted")
  until_ok grep -qs "splash screen hide" "/person/$name.out" "$log" || fail "$name: root's agent did not start"
  [ -s "$log" ] || fail "$name: root's agent wrote no log in $log"
}
stop_root() {
  kill -TERM "$rooted"
  wait "$rooted" || fail "root's agent did not end with status 0"
}
softhsm=/usr/lib/softhsm/libsofthsm2.so
# As the process maps it: links resolved.
softhsm_mapped=$(readlink -f "$softhsm")

# An administrator edits the configuration and hides the autostart entry; the agent, run by root,
# reads the edit through the folder's link, writes its log in the folder and never touches the
# package's configuration.
sed -i "s|^      path: \"$folder/santesocial/cps/libcps3_pkcs11_lux.so\"\$|      path: \"$softhsm\"|" \
  "$conffile"
grep -qx "      path: \"$softhsm\"" "$conffile" || fail "the edit did not take"
echo "Hidden=true" >>"$autostart"
edited=$(sha256sum "$conffile")
start_root root "$folder/log/mivora.log"
grep -qF "$softhsm_mapped" "/proc/$rooted/maps" || fail "root's agent did not load the CPS module the configuration names"
stop_root
[ "$(sha256sum "$conffile")" = "$edited" ] || fail "the agent rewrote the package's configuration"
[ "$(readlink "$folder/application.yml")" = "$conffile" ] || fail "the agent replaced the folder's link"
# What the proxy form saves.
printf -- '-Dhttp.proxyHost=proxy.example\n-Dhttp.proxyPort=3128\n' >"$folder/Mivora-agent.vmoptions"

# A provisioning script edits the folder's configuration in place: sed -i replaces the link with
# an edited copy, which the agent reads from then on.
provisioned_log=/var/log/mivora-provisioned.log
provision() {
  sed -i "s|^    name: \"$folder/log/mivora.log\"\$|    name: \"$provisioned_log\"|" "$folder/application.yml"
  { [ ! -L "$folder/application.yml" ] && grep -qxF "    name: \"$provisioned_log\"" "$folder/application.yml"; } ||
    fail "sed -i on $folder/application.yml did not take"
  provisioned=$(sha256sum "$folder/application.yml")
}
provision

# The upgrade keeps every edit, without a question, and brings the new agent.
dpkg -i /next.deb </dev/null >/person/dpkg-next.out 2>&1 || fail "dpkg -i of version $next_version"
[ "$(sha256sum "$conffile")" = "$edited" ] || fail "the upgrade did not keep the configuration's edit"
grep -qx "Hidden=true" "$autostart" || fail "the upgrade did not keep the autostart entry's edit"
[ ! -L "$folder/application.yml" ] && [ "$(sha256sum "$folder/application.yml")" = "$provisioned" ] ||
  fail "the upgrade did not keep the edit of $folder/application.yml: $(ls -l "$folder/application.yml")"
[ "$(mivora-agent --version)" = "mivora-agent $next_version" ] || fail "--version after the upgrade"
[ "$(dpkg-query -W -f='${Version}' mivora-agent)" = "$next_version" ] || fail "the installed version"
# The edits in force: the provisioned log, the administrator's CPS module.
rm -f "$provisioned_log"
start_root root-upgraded "$provisioned_log"
grep -qF "$softhsm_mapped" "/proc/$rooted/maps" || fail "after the upgrade, root's agent did not load the configured CPS module"
stop_root

# Purge: the folder goes with what the agent wrote there and with the folder's configuration (an
# edited copy, as an edited conffile does); the person's own files stay.
[ -s "$folder/log/mivora.log" ] || fail "no log to purge"
dpkg --purge mivora-agent </dev/null >/person/dpkg-purge.out 2>&1 || fail "dpkg --purge"
purged() {
  for gone in "$folder" /etc/opt/mivora-agent "$autostart" /usr/bin/mivora-agent \
    /usr/share/doc/mivora-agent; do
    [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "purge left $gone: $(ls -la "$gone" 2>&1)"
  done
}
purged
[ -s "$own_log" ] || fail "purge touched the person's own log"

# From the previous layout, whose package shipped the folder's link: dpkg removes that path with
# the old package's files, and the administrator's edited copy is kept through the upgrade all
# the same.
dpkg -i /previous.deb </dev/null >/person/dpkg-previous.out 2>&1 || fail "dpkg -i of the previous layout"
[ "$(readlink "$folder/application.yml")" = "$conffile" ] &&
  dpkg -S "$folder/application.yml" >/dev/null 2>&1 || fail "the previous layout's package does not ship the link"
provision
dpkg -i /first.deb </dev/null >/person/dpkg-from-previous.out 2>&1 ||
  fail "dpkg -i of version $version over the previous layout"
[ ! -L "$folder/application.yml" ] && [ "$(sha256sum "$folder/application.yml")" = "$provisioned" ] ||
  fail "the upgrade from the previous layout lost the edit of $folder/application.yml"
[ ! -e "$folder/.application.yml.kept" ] || fail "the upgrade left the kept copy"
dpkg --purge mivora-agent </dev/null >/person/dpkg-purge-previous.out 2>&1 || fail "dpkg --purge after the previous layout"
purged
echo "PASS in the private root"
