#!/usr/bin/env bash
# Builds and runs wf on Debian 12, installing the packages the build needs.
#
#   ./dev.sh run [wf arguments...]   install what is missing, build, run wf
#   ./dev.sh test                    install what is missing, build, run every test
#   ./dev.sh build                   install what is missing and build
#   ./dev.sh bench                   build and run the benchmarks
#   ./dev.sh fuzz [SECONDS] [NAME...]  build the fuzzing harnesses with clang and
#                                    run each (all by default) for SECONDS (60),
#                                    in parallel; fails on any finding
#
# The build goes to ./build (override with WF_BUILD_DIR).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${WF_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"

packages=(
  g++ cmake ninja-build pkg-config
  libasio-dev libssl-dev libutf8proc-dev libqrencode-dev
  libavahi-compat-libdnssd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zbar-tools  # zbarimg reads back the QR codes the commands print
  chromium curl
  tmux  # the screen's end-to-end tests drive `wf` in tmux panes
  # The discovery tests: network namespaces, and an mDNS daemon with a D-Bus
  # of its own that each test starts inside its namespaces.
  iproute2 dbus avahi-daemon
  # The transfer benchmark compares with scp and rsync over an sshd of its own
  # on a loopback port.
  openssh-server openssh-client rsync
  # The chat benchmark compares with two socat relays on the same path.
  socat
)
# Node.js and npm drive the browser test; a Node.js installed otherwise
# (with its own npm) is used as it is.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

# The browser test drives Chromium with this version of playwright-core,
# installed into the build folder.
playwright_version="1.66.0"

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  # Installing avahi-daemon (and dbus) would start them on this machine's
  # own network and enable them for the next boot. A policy that refuses
  # every service start keeps them stopped during the install (unless the
  # machine has such a policy already), and the units are disabled after.
  local policy=/usr/sbin/policy-rc.d own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    own_policy=1
  fi
  local status=0
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  [ "$own_policy" -eq 1 ] && "${sudo[@]}" rm -f "$policy"
  [ "$status" -eq 0 ] || return "$status"
  if [[ " ${missing[*]} " == *" avahi-daemon "* ]] && command -v systemctl >/dev/null; then
    "${sudo[@]}" systemctl disable avahi-daemon.service avahi-daemon.socket >/dev/null 2>&1 || true
  fi
  if [[ " ${missing[*]} " == *" openssh-server "* ]] && command -v systemctl >/dev/null; then
    "${sudo[@]}" systemctl disable ssh.service ssh.socket >/dev/null 2>&1 || true
  fi
}

install_test_tools() {
  local dir="$build/web-test"
  local installed="$dir/node_modules/playwright-core/package.json"
  if [ -f "$installed" ] && grep -q "\"version\": \"$playwright_version\"" "$installed"; then
    return 0
  fi
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-audit --no-fund --no-save --silent \
    "playwright-core@$playwright_version" >&2
}

configure_and_build() {
  "$root/cmake/check_layers.sh" "$root"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$jobs"
}

fuzz_packages=(clang libclang-rt-14-dev)

# Runs the harnesses of fuzz/ (built into $build-fuzz), each from its seed
# corpus for the given time, all at once. The corpus grows in
# $build-fuzz/corpus/<name>; a finding is left in $build-fuzz/findings/ and
# fails the run.
run_fuzzers() {
  local seconds="${1:-60}"
  [ $# -gt 0 ] && shift
  local fuzz_build="$build-fuzz"
  packages+=("${fuzz_packages[@]}")
  install_packages
  "$root/cmake/check_layers.sh" "$root"
  CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWF_FUZZ=ON >/dev/null
  local names=("$@")
  if [ ${#names[@]} -eq 0 ]; then
    for f in "$root"/fuzz/*.cpp; do names+=("$(basename "$f" .cpp)"); done
  fi
  cmake --build "$fuzz_build" -j "$jobs" --target "${names[@]/#/fuzz_}"
  mkdir -p "$fuzz_build/findings"
  local pids=() name
  for name in "${names[@]}"; do
    mkdir -p "$fuzz_build/corpus/$name"
    "$fuzz_build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$fuzz_build/findings/$name-" \
      "$fuzz_build/corpus/$name" "$root/fuzz/corpus/$name" >"$fuzz_build/$name.log" 2>&1 &
    pids+=($!)
  done
  local failed=0 i
  for i in "${!names[@]}"; do
    name="${names[$i]}"
    if wait "${pids[$i]}"; then
      printf 'fuzz %-14s ok   %s\n' "$name" \
        "$(grep -m1 'stat::number_of_executed_units' "$fuzz_build/$name.log" | awk '{print $2 " runs"}')"
    else
      failed=1
      printf 'fuzz %-14s FAILED (log: %s)\n' "$name" "$fuzz_build/$name.log"
      grep -m5 -A20 'ERROR\|SUMMARY\|deadly signal' "$fuzz_build/$name.log" || tail -30 "$fuzz_build/$name.log"
    fi
  done
  return "$failed"
}

cmd="${1:-run}"
[ $# -gt 0 ] && shift
case "$cmd" in
  run)
    install_packages
    configure_and_build >&2
    exec "$build/wf-cli/wf" "$@"
    ;;
  build)
    install_packages
    install_test_tools
    configure_and_build
    ;;
  test)
    install_packages
    install_test_tools
    configure_and_build
    ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
    ;;
  bench)
    install_packages
    configure_and_build
    for b in "$build"/bench/bench_*; do
      echo "== $(basename "$b")"
      "$b" "$@"
    done
    ;;
  fuzz)
    run_fuzzers "$@"
    ;;
  *)
    echo "usage: ./dev.sh run|build|test|bench|fuzz [arguments...]" >&2
    exit 2
    ;;
esac
