#!/bin/sh
# Installs the build into a scratch DESTDIR, checks the layout and the systemd unit, builds the
# Debian package and checks what it holds and declares.
# Usage: check_install.sh BUILD_DIR SCRATCH_DIR [BUILD_TYPE]
set -eu
build=$1
scratch=$2
# Debian's hardening flags come with release builds; a sanitizer build has its own.
build_type=${3:-Release}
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
for f in usr/bin/mirtpxeconfd etc/mirt/mirtpxeconfd.conf lib/systemd/system/mirtpxeconfd.service \
  usr/lib/tmpfiles.d/mirtpxeconfd.conf etc/logrotate.d/mirtpxeconfd \
  usr/share/doc/mirtpxeconfd/changelog.Debian.gz usr/share/doc/mirtpxeconfd/copyright \
  usr/share/man/man8/mirtpxeconfd.8.gz; do
  [ -f "$dest/$f" ] || fail "$f not installed"
done
# The TFTP tree is the depot's: the host setup lays the default product template there.
[ ! -e "$dest/tftpboot" ] || fail "files installed below /tftpboot: $(find "$dest/tftpboot" -type f)"
if [ -f "$source_dir/templates/default-product.cfg.in" ]; then
  [ -f "$dest/usr/share/mirtpxeconfd/default-product.cfg" ] ||
    fail "usr/share/mirtpxeconfd/default-product.cfg not installed"
fi
gzip -t "$dest/usr/share/doc/mirtpxeconfd/changelog.Debian.gz" || fail "changelog.Debian.gz"
man_out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$dest/usr/share/man/man8/mirtpxeconfd.8.gz" 2>&1 >/dev/null) ||
  fail "man mirtpxeconfd(8): $man_out"
[ -z "$man_out" ] || fail "man mirtpxeconfd(8) warns: $man_out"
zcat "$dest/usr/share/man/man8/mirtpxeconfd.8.gz" | grep -q 'no\\-fork' ||
  fail "mirtpxeconfd(8) lacks the options"

if [ "$build_type" = Release ]; then
  echo "== hardening (readelf)"
  binary=$dest/usr/bin/mirtpxeconfd
  readelf -lW "$binary" | grep -q GNU_RELRO || fail "no relro"
  readelf -dW "$binary" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' || fail "no bindnow"
  readelf -sW --dyn-syms "$binary" | grep -q '__stack_chk_fail' || fail "no stack protector"
  readelf -sW --dyn-syms "$binary" | grep -Eq '__[a-z_]+_chk@' || fail "not fortified"
fi

echo "== tmpfiles.d"
mkdir -p "$scratch/tmpfiles-root"
systemd-tmpfiles --create --root="$scratch/tmpfiles-root" "$dest/usr/lib/tmpfiles.d/mirtpxeconfd.conf" ||
  fail "systemd-tmpfiles --create"
[ "$(stat -c %a "$scratch/tmpfiles-root/run/mirtpxeconfd" 2>/dev/null)" = 750 ] ||
  fail "tmpfiles.d does not make /run/mirtpxeconfd with mode 0750"

echo "== logrotate"
if command -v logrotate >/dev/null; then
  out=$(logrotate --debug --state "$scratch/logrotate.state" "$dest/etc/logrotate.d/mirtpxeconfd" 2>&1) ||
    fail "logrotate rejects the snippet: $out"
  echo "$out" | grep -qi 'error' && fail "logrotate: $out"
fi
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
grep -qx 'Type=notify' "$unit" || fail "Type=notify"
grep -qx 'RuntimeDirectory=mirtpxeconfd' "$unit" || fail "RuntimeDirectory"
grep -qx 'RuntimeDirectoryMode=0750' "$unit" || fail "RuntimeDirectoryMode"
nofile=$(sed -n 's/^LimitNOFILE=\([0-9]*\)$/\1/p' "$unit")
[ "${nofile:-0}" -ge 65536 ] || fail "LimitNOFILE=${nofile} is below 65536"
echo "== systemd-analyze security --offline"
if security=$(systemd-analyze security --offline=true --no-pager "$scratch/unit/mirtpxeconfd.service" 2>&1); then
  echo "$security" | tail -n 1
else
  fail "systemd-analyze security: $security"
fi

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
  [ "$(dpkg-deb -I "$deb" conffiles | sort)" = "$(printf '%s\n' /etc/logrotate.d/mirtpxeconfd /etc/mirt/mirtpxeconfd.conf)" ] ||
    fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
  for script in postinst prerm postrm; do
    dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 || fail "package lacks $script"
  done
  dpkg-deb -I "$deb" postinst | grep -q 'deb-systemd-helper enable mirtpxeconfd.service' ||
    fail "postinst does not enable the unit through deb-systemd-helper"
  echo "$contents" | grep -q ' \./tftpboot' && fail "package holds files below /tftpboot"
  mkdir -p "$scratch/unpacked"
  dpkg-deb -x "$deb" "$scratch/unpacked"
  for f in usr/bin/mirtpxeconfd usr/bin/mirt-dav; do
    [ -f "$scratch/unpacked/$f" ] || continue
    readelf -SW "$scratch/unpacked/$f" | grep -Eq '\.(symtab|debug_)' && fail "$f not stripped"
  done

  echo "== lintian"
  # Errors fail the check; warnings and what is below them are shown.
  if lintian_out=$(lintian --fail-on error --display-level '>=info' "$deb" 2>&1); then
    echo "${lintian_out:-lintian: no tags}"
  else
    echo "$lintian_out" >&2
    fail "lintian reports errors"
  fi
fi

[ "$failures" = 0 ] || exit 1
echo "packaging checks passed"
