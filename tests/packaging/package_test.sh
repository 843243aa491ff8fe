#!/usr/bin/env bash
# The Debian package made from a build tree, and a DESTDIR install of the same tree: the files
# and their modes, the run-time dependencies, the unit as systemd reads it, and the installed
# node's --version. Usage: package_test.sh BUILD_DIR VERSION INSTALL_PREFIX
set -euo pipefail
build=$1 version=$2 prefix=$3

fail() {
  echo "FAIL: $*" >&2
  echo "(kept: $work)" >&2
  exit 1
}
work=""
for tool in cpack dpkg-deb dpkg-shlibdeps systemd-analyze; do
  command -v "$tool" >/dev/null || fail "$tool is missing; scripts/setup installs it"
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vtq-package-test.XXXXXX")

# Where the configured paths land: /etc beside a /usr prefix, <prefix>/etc otherwise.
if [ "$prefix" = /usr ]; then sysconf=/etc; else sysconf=$prefix/etc; fi
arch=$(dpkg --print-architecture)
deb=$work/vtq-agent_${version}_${arch}.deb

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack could not make the package"; }
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(cd "$work" && ls ./*.deb 2>/dev/null)"

# Exactly the node's files; the simulator, the local cloud, tests and benchmarks stay out.
files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
expected=$(printf '%s\n' ".$prefix/bin/vtq-agent" ".$prefix/lib/systemd/system/vtq-agent.service" \
  ".$sysconf/vtq-agent/agent.env" ".$prefix/share/doc/vtq-agent/README.md" \
  ".$prefix/share/doc/vtq-agent/monitoring/alerts.yml" \
  ".$prefix/share/doc/vtq-agent/monitoring/alerts_test.yml" \
  ".$prefix/share/doc/vtq-agent/monitoring/dashboard.json" | sort)
[ "$files" = "$expected" ] || fail "package files differ; want:
$expected
got:
$files"
env_entry=$(dpkg-deb --contents "$deb" | awk -v p=".$sysconf/vtq-agent/agent.env" '$6 == p {print $1, $2}')
[ "$env_entry" = "-rw------- root/root" ] || fail "agent.env is '$env_entry', want -rw------- root/root"
dpkg-deb --info "$deb" conffiles | grep -qx "$sysconf/vtq-agent/agent.env" ||
  fail "agent.env is not a conffile: an upgrade would overwrite the operator's token"

# Run-time libraries from dpkg-shlibdeps, and no development package among them.
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libc6 libstdc++6 libcurl4 libexpat1 libicu libsystemd0; do
  grep -q "\b$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
if tr ',' '\n' <<<"$depends" | grep -Eq -- '-dev( |$)'; then fail "a development package in Depends: $depends"; fi
[ "$(dpkg-deb --field "$deb" Package)" = vtq-agent ] || fail "package name"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "package version"

# The sample environment file carries no setting at all, least of all a token.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$sysconf/vtq-agent/agent.env" >"$work/agent.env"
if grep -Ev '^(#|$)' "$work/agent.env"; then fail "the sample environment file sets the lines above"; fi

# A DESTDIR install of the tree and its node.
root=$work/root
DESTDIR=$root cmake --install "$build" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
out=$("$root$prefix/bin/vtq-agent" --version) || fail "the installed node's --version failed"
grep -q -- "$version" <<<"$out" || fail "--version printed '$out', want $version"

# The unit as systemd reads it, run against the installed binary, and its hardening.
unit=$root$prefix/lib/systemd/system/vtq-agent.service
grep -qx "ExecStart=$prefix/bin/vtq-agent --data-dir /var/lib/vtq-agent" "$unit" || fail "ExecStart"
grep -qx "EnvironmentFile=$sysconf/vtq-agent/agent.env" "$unit" || fail "EnvironmentFile"
mkdir -p "$work/unit"
sed "s#^ExecStart=$prefix/bin/#ExecStart=$root$prefix/bin/#" "$unit" >"$work/unit/vtq-agent.service"
verify=$(systemd-analyze verify "$work/unit/vtq-agent.service" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
# Exposure 2.5 of 10 at most (the unit scores 1.5; without hardening it scores 9.6).
systemd-analyze security --offline=true --threshold=25 "$work/unit/vtq-agent.service" \
  >"$work/security.log" 2>&1 || { cat "$work/security.log" >&2; fail "the unit's exposure grew"; }
tail -n 1 "$work/security.log"

rm -rf "$work"
echo "package $(basename "$deb"): files, dependencies, DESTDIR install and unit checked"
