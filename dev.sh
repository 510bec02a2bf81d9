#!/usr/bin/env bash
# Builds and runs wf on Debian 12, installing the packages the build needs.
#
#   ./dev.sh run [wf arguments...]   install what the programs need, build
#                                    `wf` and the service program, run wf
#   ./dev.sh install [PREFIX]        the same build, then install both
#                                    programs into PREFIX/bin (~/.local)
#   ./dev.sh test [--sanitize] [ctest arguments...]
#                                    install what is missing, build
#                                    everything, run the tests; --sanitize
#                                    builds every test, the programs and the
#                                    fuzzing harnesses into ./build-sanitize
#                                    with clang, asserts, AddressSanitizer
#                                    and UBSan, and runs the tests there
#   ./dev.sh build [--sanitize]      install what is missing and build
#                                    everything (--sanitize: the sanitized
#                                    build only)
#   ./dev.sh bench                   build and run the benchmarks
#   ./dev.sh format [--check]        format the C++ sources by .clang-format;
#                                    --check only lists what is not formatted
#   ./dev.sh fuzz [SECONDS] [NAME...]  build the fuzzing harnesses in the
#                                    sanitized build and run each (all by
#                                    default) for SECONDS (60), in parallel;
#                                    fails on any finding
#
# The build goes to ./build (override with WF_BUILD_DIR). WF_WERROR=ON makes
# every compiler warning an error (CI builds so).
set -euo pipefail

# The folder of this script, found without starting a process: a repeated
# `run` starts wf in a fraction of a second, and every process costs time
# on a busy machine.
self="${BASH_SOURCE[0]#./}"
case "$self" in
  /*) root="${self%/*}" ;;
  */*) root="$PWD/${self%/*}" ;;
  *) root="$PWD" ;;
esac
build="${WF_BUILD_DIR:-$root/build}"

# What `wf` and the service program need to build.
program_packages=(
  g++ cmake ninja-build pkg-config
  libasio-dev libssl-dev libutf8proc-dev libqrencode-dev
  libavahi-compat-libdnssd-dev
)
# What the tests and benchmarks need besides.
packages=(
  "${program_packages[@]}"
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

# Installs those of the given packages that are missing. One dpkg-query
# for all of them, so a machine that has everything pays a few
# milliseconds.
install_packages() {
  local installed missing=() p
  installed=" $(dpkg-query -W -f='${Status} ${Package}\n' "$@" 2>/dev/null |
    awk '$3 == "installed" { printf "%s ", $4 }' || true)"
  for p in "$@"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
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

# Installs playwright-core into the build folder given (default $build).
install_test_tools() {
  local dir="${1:-$build}/web-test"
  local installed="$dir/node_modules/playwright-core/package.json"
  if [ -f "$installed" ] && grep -q "\"version\": \"$playwright_version\"" "$installed"; then
    return 0
  fi
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-audit --no-fund --no-save --silent \
    "playwright-core@$playwright_version" >&2
}

# Configures the build folder $1 with Ninja and the options that follow;
# every compiler warning is an error when WF_WERROR=ON.
configure() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR="${WF_WERROR:-OFF}" \
    "$@" >/dev/null
}

# Configures $build with the tests and benchmarks and builds everything.
configure_and_build() {
  "$root/cmake/check_layers.sh" "$root"
  configure "$build" -DCMAKE_BUILD_TYPE=Release -DWF_BUILD_TESTS=ON -DWF_BUILD_BENCH=ON
  cmake --build "$build" -j "$jobs"
}

# Builds `wf` and the service program only. A folder that is not configured
# yet is configured without the tests and benchmarks (so their packages are
# not needed); one that is, is left as it is: Ninja runs CMake again by
# itself when a CMakeLists.txt or the set of sources changed, and finds
# nothing to do when nothing did. On success the stamp below is renewed,
# with the time the build began.
programs_stamp="$build/.programs-built"
build_programs() {
  mkdir -p "$build"
  touch "$build/.programs-build-began"
  if [ ! -f "$build/build.ninja" ]; then
    configure "$build" -DCMAKE_BUILD_TYPE=Release -DWF_BUILD_TESTS=OFF -DWF_BUILD_BENCH=OFF
  fi
  cmake --build "$build" -j "$jobs" --target wf wobblefern-service
  mv -f "$build/.programs-build-began" "$programs_stamp"
}

# Whether the two programs are up to date without asking dpkg, CMake or
# Ninja (each costs a good part of a second on a busy machine): they were
# built by build_programs, after the last change to dev.sh (and so to its
# package list), and no file of the sources or the CMake files changed (or
# was added or removed, which changes its folder) since that build began.
# A file given an older time than that (cp -p, tar) goes unnoticed; any
# other command of dev.sh builds through Ninja, which notices.
programs_current() {
  [ -f "$programs_stamp" ] && [ "$programs_stamp" -nt "$root/dev.sh" ] &&
    [ -x "$build/wf-cli/wf" ] && [ -x "$build/wf-cli/wobblefern-service" ] &&
    [ -z "$(find "$root/CMakeLists.txt" "$root/cmake" "$root/wf-core" "$root/wf-ipc" \
      "$root/wf-cli" -newer "$programs_stamp" -print -quit)" ]
}

# The sanitized build, in its own folder next to $build: clang, the asserts
# on, AddressSanitizer and UBSan in every library, test and program, and
# the fuzzer's coverage instrumentation besides, so that the one build
# serves both the tests and the fuzzing harnesses. clang 19: clang 14 cannot
# capture a structured binding in a lambda, as the tests do, and clang 16
# keeps the address of a thread_local across a co_await, so that a
# coroutine resumed on another thread uses the first thread's Asio frame
# cache (AddressSanitizer sees the frames freed twice). A folder configured
# before with another compiler is started anew.
sanitize_build="$build-sanitize"
sanitize_packages=(clang-19 libclang-rt-19-dev llvm)  # llvm: llvm-symbolizer for the reports
configure_sanitized() {
  install_packages "${packages[@]}" "${sanitize_packages[@]}"
  "$root/cmake/check_layers.sh" "$root"
  if [ -f "$sanitize_build/CMakeCache.txt" ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$sanitize_build/CMakeCache.txt"; then
    rm -rf "$sanitize_build"
  fi
  CC=clang-19 CXX=clang++-19 configure "$sanitize_build" -DCMAKE_BUILD_TYPE=Debug \
    -DWF_SANITIZE=ON -DWF_FUZZ=ON -DWF_BUILD_TESTS=ON -DWF_BUILD_BENCH=OFF
}

# Builds everything in the sanitized build: every test program, `wf` and
# the service program that the program tests start, and the harnesses.
build_sanitized() {
  configure_sanitized
  install_test_tools "$sanitize_build"
  cmake --build "$sanitize_build" -j "$jobs"
}

# Formats every C++ file the repository tracks by .clang-format; with
# --check, changes nothing and fails listing each file that is not so
# formatted.
format_sources() {
  install_packages clang-format git
  local files
  mapfile -t files < <(git -C "$root" ls-files '*.cpp' '*.h')
  if [ "${1:-}" = "--check" ]; then
    local report
    report="$(cd "$root" && clang-format --dry-run -Werror "${files[@]}" 2>&1)" && return 0
    echo "not formatted (./dev.sh format formats them):" >&2
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error.*/  \1/p' <<<"$report" | sort -u >&2
    return 1
  fi
  (cd "$root" && clang-format -i "${files[@]}")
}

# Runs the harnesses of fuzz/ (built in $sanitize_build), each from its
# seed corpus for the given time, all at once. The corpus grows in
# $sanitize_build/corpus/<name>; a finding is left in
# $sanitize_build/findings/ and fails the run.
run_fuzzers() {
  local seconds="${1:-60}"
  [ $# -gt 0 ] && shift
  local fuzz_build="$sanitize_build"
  configure_sanitized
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
if [ "$cmd" = run ] && programs_current; then
  exec "$build/wf-cli/wf" "$@"
fi
jobs="$(nproc 2>/dev/null || echo 2)"
case "$cmd" in
  run)
    install_packages "${program_packages[@]}"
    build_programs >&2
    exec "$build/wf-cli/wf" "$@"
    ;;
  install)
    prefix="${1:-$HOME/.local}"
    install_packages "${program_packages[@]}"
    build_programs
    cmake --install "$build" --prefix "$prefix"
    echo "Installed wf and wobblefern-service into $prefix/bin"
    case ":$PATH:" in
      *":$prefix/bin:"*) ;;
      *) echo "$prefix/bin is not on your PATH: add it to run \`wf\` from anywhere" ;;
    esac
    ;;
  format)
    format_sources "$@"
    ;;
  build)
    if [ "${1:-}" = "--sanitize" ]; then
      build_sanitized
      exit
    fi
    install_packages "${packages[@]}"
    install_test_tools
    configure_and_build
    ;;
  test)
    if [ "${1:-}" = "--sanitize" ]; then
      shift
      build_sanitized
      # Half again as many tests as cores: a sanitized test spends most of
      # its time waiting on the programs it started.
      ctest --test-dir "$sanitize_build" --output-on-failure -j "$((jobs * 3 / 2))" "$@"
      exit
    fi
    install_packages "${packages[@]}"
    install_test_tools
    configure_and_build
    ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
    ;;
  bench)
    install_packages "${packages[@]}"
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
    echo "usage: ./dev.sh run|install|build|test|bench|format|fuzz [arguments...]" >&2
    exit 2
    ;;
esac
