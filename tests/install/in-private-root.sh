#!/usr/bin/env bash
# Run by installation-test.sh, chrooted in a private root (an overlay over "/"): the package as an
# administrator installs, upgrades and purges it with dpkg, and as a person runs it.
# Usage: in-private-root.sh UID VERSION NEXT_VERSION (the packages: /first.deb, /next.deb)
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
[ "$(command -v mivora-agent)" = /usr/bin/mivora-agent ] || fail "mivora-agent is not on the PATH"
[ "$(mivora-agent --version)" = "mivora-agent $version" ] || fail "--version of the first package"
MANPAGER=cat MANWIDTH=200 man mivora-agent >/person/man.out 2>&1 || fail "man mivora-agent"
for text in "mivora-agent - card agent" "--version" "mvr://" "mivora.cps.module.path" \
  "mivora.vitale.libFilePath" "unknown option" "$conffile" "$autostart"; do
  grep -qF -- "$text" /person/man.out || fail "the man page does not show: $text"
done

# A person's agent started by its name, in a folder that is not the installation's and without
# -DMIVORA_HOME, finds its folder; a mistyped option leaves it running.
"${as_person[@]}" mivora-agent mivora.agent.singleInstance=false >/person/running.out 2>&1 &
pids+=("$!")
# Started: said on the console or, once the log file is open, there.
own_log=/person/.local/state/mivora/log/mivora.log
until_ok grep -qs "splash screen hide" /person/running.out "$own_log" ||
  fail "the agent on the PATH did not start"
grep -qx "spring.config.location :$folder/application.yml" /person/running.out ||
  fail "the agent on the PATH did not find its folder"
! grep -q "n'a pas été détecté" /person/running.out || fail "the agent on the PATH missed its folder"
running=${pids[-1]}
[ "$(readlink "/proc/$running/exe")" = "$folder/mivora-agent" ] || fail "the agent on the PATH is not the installed one"
status=0
"${as_person[@]}" mivora-agent -v >/person/typo.out 2>&1 || status=$?
# Alive: neither gone nor a zombie waiting to be reaped.
state=$(awk '{print $3}' "/proc/$running/stat" 2>/dev/null || true)
[ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ] ||
  fail "mivora-agent -v stopped the person's running agent"
[ "$status" -eq 2 ] || fail "mivora-agent -v ended with status $status"
[ "$(head -n 1 /person/typo.out)" = "mivora-agent: unknown option -v" ] || fail "-v was not named"
grep -q "^Usage: mivora-agent" /person/typo.out || fail "-v was not answered with the usage"
kill -TERM "$running"
until_ok sh -c "! kill -0 $running" || fail "the person's agent did not end"

# An administrator edits the configuration and hides the autostart entry; the agent, run by root,
# writes its log in the folder and never touches the package's configuration.
sed -i 's|^      path: "/opt/mivora-agent/santesocial/cps/libcps3_pkcs11_lux.so"$|      path: "/usr/lib/softhsm/libsofthsm2.so"|' \
  "$conffile"
grep -qx '      path: "/usr/lib/softhsm/libsofthsm2.so"' "$conffile" || fail "the edit did not take"
echo "Hidden=true" >>"$autostart"
edited=$(sha256sum "$conffile")
(cd / && exec env -i "${person_env[@]}" HOME=/root mivora-agent mivora.agent.singleInstance=false \
  >/person/root.out 2>&1) &
# The subshell execs the agent: its id is the agent's.
pids+=("$!")
until_ok grep -qs "splash screen hide" /person/root.out "$folder/log/mivora.log" ||
  fail "root's agent did not start"
[ -s "$folder/log/mivora.log" ] || fail "root's agent wrote no log in the folder"
kill -TERM "${pids[-1]}"
wait "${pids[-1]}" || fail "root's agent did not end with status 0"
[ "$(sha256sum "$conffile")" = "$edited" ] || fail "the agent rewrote the package's configuration"
[ "$(readlink "$folder/application.yml")" = "$conffile" ] || fail "the agent replaced the folder's link"
# What the proxy form saves.
printf -- '-Dhttp.proxyHost=proxy.example\n-Dhttp.proxyPort=3128\n' >"$folder/Mivora-agent.vmoptions"

# The upgrade keeps both edits, without a question, and brings the new agent.
dpkg -i /next.deb </dev/null >/person/dpkg-next.out 2>&1 || fail "dpkg -i of version $next_version"
[ "$(sha256sum "$conffile")" = "$edited" ] || fail "the upgrade did not keep the configuration's edit"
grep -qx "Hidden=true" "$autostart" || fail "the upgrade did not keep the autostart entry's edit"
[ "$(mivora-agent --version)" = "mivora-agent $next_version" ] || fail "--version after the upgrade"
[ "$(dpkg-query -W -f='${Version}' mivora-agent)" = "$next_version" ] || fail "the installed version"

# Purge: the folder goes with what the agent wrote there; the person's own files stay.
[ -s "$folder/log/mivora.log" ] || fail "no log to purge"
dpkg --purge mivora-agent </dev/null >/person/dpkg-purge.out 2>&1 || fail "dpkg --purge"
for gone in "$folder" /etc/opt/mivora-agent "$autostart" /usr/bin/mivora-agent \
  /usr/share/doc/mivora-agent; do
  [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "purge left $gone: $(ls -la "$gone" 2>&1)"
done
[ -s "$own_log" ] || fail "purge touched the person's own log"
echo "PASS in the private root"
