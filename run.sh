#!/usr/bin/env bash
# One entry point for the project: ./run.sh demo | test | bench | sanitize | fuzz | deps
# Every verb installs what it needs (Debian packages, as root) and is safe to run again.
set -euo pipefail
cd "$(dirname "$0")"
TOP=$(pwd)
JOBS=${JOBS:-$(nproc)}
# Paths relative to the checkout, so a clone elsewhere (CI) reuses what ccache already holds.
export CCACHE_BASEDIR=$TOP CCACHE_NOHASHDIR=1

PACKAGES=(
  cmake ninja-build g++ ccache pkg-config clang clang-format libclang-rt-14-dev
  libssl-dev libcurl4-openssl-dev libboost-dev nlohmann-json3-dev liblz4-dev lz4 zlib1g-dev gzip
  libtoml11-dev libtsl-ordered-map-dev libcli11-dev libpcre2-dev libxml2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcrypt-dev
  python3 python3-jinja2 python3-msgpack python3-lz4 python3-websockets valgrind
  tftpd-hpa curl grub-common openssl procps iproute2 tinyproxy systemd dpkg-dev passwd
  libsystemd-dev lintian help2man logrotate man-db
  nginx-light libnginx-mod-http-dav-ext
  qemu-system-x86 ovmf grub-efi-amd64-bin gnuplot-nox
  tftp-hpa dnsmasq-base libwrap0 libpcre2-8-0
  prometheus
)

# atftpd, for the tests that serve the TFTP tree with it. Debian's package conflicts with
# tftpd-hpa (both are /usr/sbin/in.tftpd) and enables a server on port 69, so only its binary
# is unpacked here; dnsmasq-base above is dnsmasq without the DNS service the dnsmasq package
# starts.
ATFTPD=/usr/local/lib/mirt-test/atftpd

atftpd_binary() {
  if [ -x /usr/sbin/atftpd ] || [ -x "$ATFTPD" ]; then return 0; fi
  if [ "$(id -u)" != 0 ]; then
    echo "atftpd missing; run as root to unpack it into $ATFTPD" >&2
    exit 1
  fi
  local tmp
  tmp=$(mktemp -d)
  chown _apt "$tmp" 2>/dev/null || true  # apt downloads as _apt where it can
  apt-get update -qq
  (cd "$tmp" && apt-get download -qq atftpd && dpkg-deb -x atftpd_*.deb unpacked)
  install -D -m 0755 "$tmp/unpacked/usr/sbin/atftpd" "$ATFTPD"
  rm -rf "$tmp"
}

deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" != 0 ]; then
      echo "Missing Debian packages; run as root or install them: ${missing[*]}" >&2
      exit 1
    fi
    apt-get update -qq
    # Servers among these (tftpd-hpa on port 69, nginx, tinyproxy) start as they are installed
    # unless Debian's policy hook says no: the tests start the ones they need themselves.
    local no_starts=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
      chmod 0755 /usr/sbin/policy-rc.d
      no_starts=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
      { [ -z "$no_starts" ] || rm -f /usr/sbin/policy-rc.d; exit 1; }
    [ -z "$no_starts" ] || rm -f /usr/sbin/policy-rc.d
    # The tests need prometheus's promtool only: its package enables the server for every boot
    # (and starts it where no policy hook is in place), which is not ours to run.
    if [[ " ${missing[*]} " == *" prometheus "* ]]; then
      if [ -d /run/systemd/system ]; then
        systemctl disable --now prometheus.service >/dev/null 2>&1 || true
      else
        update-rc.d prometheus disable >/dev/null 2>&1 || true
        service prometheus stop >/dev/null 2>&1 || true
      fi
    fi
  fi
  atftpd_binary
}

configure() {  # configure DIR [cmake args...]
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$TOP" -B "$dir" -G Ninja "$@"
  fi
}

build() {
  configure build -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j "$JOBS"
}

# Lock annotations (common/sync/mutex.h) checked by clang in build-tsa; the tree stays free of
# findings. Compile only: without arguments every target, else the given ones.
check_locks() {
  configure build-tsa -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety"
  cmake --build build-tsa -j "$JOBS" ${1:+--target "$@"}
}

run_tests() {  # run_tests DIR
  ctest --test-dir "$1" -j "$JOBS" --output-on-failure --timeout 300
}

case "${1:-}" in
  deps) deps ;;
  build) deps; build ;;
  test)
    deps
    build
    # The libraries only (no programs, tests or benches): all the check needs.
    check_locks mirt_libraries
    run_tests build
    ;;
  sanitize)
    deps
    configure build-asan -DCMAKE_BUILD_TYPE=Debug -DMIRT_SANITIZE=address,undefined
    cmake --build build-asan -j "$JOBS"
    run_tests build-asan
    configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DMIRT_SANITIZE=thread
    cmake --build build-tsan -j "$JOBS"
    TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan
    check_locks
    ;;
  fuzz)
    deps
    configure build-fuzz -DCMAKE_BUILD_TYPE=Release -DMIRT_FUZZ=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    cmake --build build-fuzz -j "$JOBS"
    # Every target runs even when an earlier one finds something; the verb fails at the end.
    failed=()
    for target in build-fuzz/bin/fuzz_*; do
      name=$(basename "$target")
      corpus="$TOP/fuzz/corpus/${name#fuzz_}"
      mkdir -p "$corpus" "$TOP/fuzz/crashes/${name#fuzz_}"
      "$target" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$TOP/fuzz/crashes/${name#fuzz_}/" "$corpus" || failed+=("$name")
    done
    if ((${#failed[@]})); then
      echo "Findings in: ${failed[*]} (inputs in fuzz/crashes/)" >&2
      exit 1
    fi
    ;;
  bench)
    deps
    build
    # Every bench into bench/REPORT.md and bench/plots/; fails, writing nothing, if one fails.
    # A PID namespace of its own, so that the daemon's check for another running instance sees
    # only the daemons the benches start.
    if [ "$(id -u)" = 0 ]; then
      unshare -pf --mount-proc /usr/bin/python3 bench/report.py build
    else
      /usr/bin/python3 bench/report.py build
    fi
    ;;
  demo)
    deps
    build
    exec "$TOP/tools/demo.sh"
    ;;
  *)
    echo "usage: $0 demo|test|bench|sanitize|fuzz|deps|build" >&2
    exit 2
    ;;
esac
