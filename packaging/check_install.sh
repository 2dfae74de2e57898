#!/bin/sh
# Installs the build into a scratch DESTDIR, checks the layout and the systemd unit, builds the
# Debian package and checks what it holds and declares.
# Usage: check_install.sh BUILD_DIR SCRATCH_DIR
set -eu
build=$1
scratch=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$scratch"
mkdir -p "$scratch"
dest=$scratch/root
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

echo "== cmake --install (DESTDIR=$dest)"
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$scratch/install.log"

echo "== layout"
for f in usr/bin/mirtpxeconfd etc/mirt/mirtpxeconfd.conf lib/systemd/system/mirtpxeconfd.service; do
  [ -f "$dest/$f" ] || fail "$f not installed"
done
[ -x "$dest/usr/bin/mirtpxeconfd" ] || fail "usr/bin/mirtpxeconfd not executable"
if [ -f "$source_dir/tools/mirt-dav/CMakeLists.txt" ]; then
  [ -x "$dest/usr/bin/mirt-dav" ] || fail "usr/bin/mirt-dav not installed"
  "$dest/usr/bin/mirt-dav" --help >/dev/null || fail "installed mirt-dav does not run"
fi
mode=$(stat -c %a "$dest/etc/mirt/mirtpxeconfd.conf")
[ "$mode" = 600 ] || fail "etc/mirt/mirtpxeconfd.conf has mode $mode, not 600"
if [ -f "$source_dir/templates/grub.cfg" ]; then
  [ -f "$dest/usr/share/mirtpxeconfd/grub.cfg" ] || fail "usr/share/mirtpxeconfd/grub.cfg not installed"
fi
version=$("$dest/usr/bin/mirtpxeconfd" --version) || fail "installed daemon does not run"
echo "$version"

echo "== systemd-analyze verify"
# The unit names the daemon at its final place; verify a copy that names the scratch one.
mkdir -p "$scratch/unit"
sed "s|/usr/bin/mirtpxeconfd|$dest/usr/bin/mirtpxeconfd|" \
  "$dest/lib/systemd/system/mirtpxeconfd.service" >"$scratch/unit/mirtpxeconfd.service"
if out=$(systemd-analyze verify --man=no "$scratch/unit/mirtpxeconfd.service" 2>&1); then
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
else
  fail "systemd-analyze verify: $out"
fi
unit=$dest/lib/systemd/system/mirtpxeconfd.service
grep -qx 'ExecStart=/usr/bin/mirtpxeconfd start --no-fork' "$unit" || fail "ExecStart"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "ExecReload"
grep -qx 'Restart=on-failure' "$unit" || fail "Restart"
grep -qx 'After=network-online.target' "$unit" || fail "After"

echo "== cpack -G DEB"
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/packages" \
  >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$scratch"/packages/mirtpxeconfd_*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ]; then
  fail "no package built"
else
  echo "$deb"
  contents=$(dpkg-deb -c "$deb")
  for f in ./usr/bin/mirtpxeconfd ./etc/mirt/mirtpxeconfd.conf ./lib/systemd/system/mirtpxeconfd.service; do
    echo "$contents" | grep -q " $f\$" || fail "package lacks $f"
  done
  echo "$contents" | grep -q "^-rwxr-xr-x root/root .* ./usr/bin/mirtpxeconfd\$" ||
    fail "package: usr/bin/mirtpxeconfd not root's and 0755"
  echo "$contents" | grep -q "^-rw------- root/root .* ./etc/mirt/mirtpxeconfd.conf\$" ||
    fail "package: etc/mirt/mirtpxeconfd.conf not root's and 0600"
  info=$(dpkg-deb -I "$deb")
  echo "$info" | grep -q "^ Package: mirtpxeconfd\$" || fail "package name"
  echo "$info" | grep -q "^ Architecture: $(dpkg --print-architecture)\$" || fail "architecture"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  # The libraries come from dpkg-shlibdeps on the binary, so they follow what it links.
  for dep in 'libc6 (>= ' 'libstdc++6 (>= ' 'passwd'; do
    echo "$depends" | grep -Fq "$dep" || fail "Depends lacks $dep"
  done
  [ "$(dpkg-deb -I "$deb" conffiles)" = /etc/mirt/mirtpxeconfd.conf ] || fail "conffiles"
  for script in postinst prerm postrm; do
    dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 || fail "package lacks $script"
  done
fi

[ "$failures" = 0 ] || exit 1
echo "packaging checks passed"
