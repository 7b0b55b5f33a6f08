#!/usr/bin/env bash
# Builds Virelkan and runs its main job (run) or every test (test); installs what the build needs.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ libgtest-dev libgmock-dev nlohmann-json3-dev libtomlplusplus-dev libcairo2-dev libsqlite3-dev
          libpq-dev postgresql  # the line database: libpq for the station, a server of their own for the tests
          libcpp-httplib-dev chromium  # the web board's HTTP server; the browser its tests drive
          clang libclang-rt-14-dev libxml2-utils  # xmllint checks the JUnit reports against the schema
          g++-arm-linux-gnueabihf qemu-user googletest  # the arm tree: cross compiler, emulator, gtest sources
          android-libcutils-dev android-liblog-dev android-libutils-dev android-platform-frameworks-native-headers  # the platform's own headers, for tests/platform_headers
          adb)  # Debian's adb client: the station reaches real handsets with it
JOBS=${JOBS:-$(nproc)}  # JOBS=2 ./build.sh test behaves as on a 2-core machine
# Most test cases spend their time in the agent's mandated waits, not on a processor: on a machine
# of few cores ctest runs four of them per build job at once (on two processors the normal tree's
# tests took 172 s at -j4 and 93 s at -j8, the TSan tree's 222 s and 146 s). The ARM tree's cases
# run under qemu and use their processor, and some check that a call does not wait: two per job.
TEST_JOBS=${TEST_JOBS:-$((JOBS <= 4 ? JOBS * 4 : JOBS))}
ARM_TEST_JOBS=${ARM_TEST_JOBS:-$((JOBS <= 4 ? JOBS * 2 : JOBS))}
# On one or two processors nothing builds side by side anyway: each program's files in one batch.
UNITY_BATCH=$((JOBS <= 2 ? 0 : 8))

usage() {
  cat <<USAGE
usage: ./build.sh run     build, then run the factory plan on a fresh default virtual handset
       ./build.sh test    build the normal, ASan+UBSan, TSan, fuzz and ARM builds and run every test
       ./build.sh build   build the normal tree only (build/)
       ./build.sh arm     build the normal tree and the 32-bit ARM tree (build-arm/), run the
                          ARM suite under qemu-arm
       ./build.sh bench   build, then run the benchmarks
USAGE
}

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing build dependencies: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: missing packages; install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The web board's browser test drives chromium with puppeteer-core, at the version its
# package-lock.json pins, into tests/board/node_modules (never a browser download).
install_board_test() {
  local dir=tests/board
  [ -d "$dir/node_modules/puppeteer-core" ] && [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ] && return 0
  if ! command -v npm >/dev/null; then
    [ "$(id -u)" -eq 0 ] || { echo "error: the board's browser test needs npm; install it with: sudo apt-get install nodejs npm" >&2; exit 1; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null
  fi
  echo "== installing the board test's puppeteer-core (npm ci)"
  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix "$dir" --no-audit --no-fund >/dev/null
}

# configure DIR [cmake options...]
# The test command's trees treat compiler warnings as errors, so that a change or a merge that
# brings one fails there (CI runs it); the other commands' trees only warn, so that a newer
# compiler's new warnings never stop ./build.sh run. Going from one to the other rebuilds build/.
configure() {
  local dir=$1 werror=OFF; shift
  [ "$cmd" = test ] && werror=ON
  cmake -S . -B "$dir" -G Ninja -DVIRELKAN_WERROR="$werror" -DVIRELKAN_UNITY_BATCH="$UNITY_BATCH" "$@" >/dev/null
}

build_tree() {
  local dir=$1 start=$SECONDS; shift
  echo "== building $dir"
  configure "$dir" "$@"
  cmake --build "$dir" -j "$JOBS"
  echo "== $dir: built in $((SECONDS - start)) s"
}

run_tests() {
  local dir=$1 jobs=${2:-$TEST_JOBS} start=$SECONDS
  echo "== testing $dir"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
  echo "== $dir: tested in $((SECONDS - start)) s"
}

# The handset's architecture: the agent, the virtual handset and the agent's tests for 32-bit ARM,
# run under qemu-arm; its end-to-end tests use the station side of build/.
build_arm() {
  build_tree build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DVIRELKAN_HOST_TREE="$PWD/build"
}
# The ASan+UBSan tree is clang's: on two processors it built in 257 s where GCC's took 428, with
# the same sanitizers; the normal, TSan and ARM trees keep GCC (clang builds the TSan tree in about
# the same time).
build_asan() { build_tree build-asan -DVIRELKAN_SANITIZE=address -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang; }
build_tsan() { build_tree build-tsan -DVIRELKAN_SANITIZE=thread; }
build_fuzz() {
  local start=$SECONDS
  echo "== building build-fuzz"
  configure build-fuzz -DVIRELKAN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
  cmake --build build-fuzz -j "$JOBS" --target fuzzers
  echo "== build-fuzz: built in $((SECONDS - start)) s"
}
test_normal() { run_tests build; }
test_arm() { run_tests build-arm "$ARM_TEST_JOBS"; }
test_asan() { ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests build-asan; }
test_tsan() { TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_tests build-tsan; }
test_fuzz() {
  local start=$SECONDS
  echo "== fuzzing (bounded runs)"
  (cd build-fuzz && ctest -j "$JOBS" --output-on-failure -R '^fuzz_')
  echo "== build-fuzz: fuzzed in $((SECONDS - start)) s"
}

# Most of a tree's test time is the agent's mandated waits, so the trees after the first build one
# after another in the background, at the lowest priority so that the tests keep the processors
# they ask for, while each tree's tests run as soon as it is built: the builds never wait for tests.
BACKGROUND_NICENESS=19
BUILDER=     # the process group of the background builds
BUILDS_DIR=  # their output, a file per build, and which are done or failed
end_builds() {
  if [ -n "$BUILDER" ]; then
    kill -TERM -- "-$BUILDER" 2>/dev/null || true
    wait "$BUILDER" 2>/dev/null || true
  fi
  [ -z "$BUILDS_DIR" ] || rm -rf "$BUILDS_DIR"
  BUILDER= BUILDS_DIR=
}
trap end_builds EXIT

# start_builds BUILD...: runs the BUILD commands one after another in a process group of their own,
# so that a failed test or Ctrl-C, which end this script, end the builds too. The first that fails
# stops the rest.
start_builds() {
  BUILDS_DIR=$(mktemp -d)
  echo "== building in the background, at low priority: $*"
  set -m
  (
    renice -n "$BACKGROUND_NICENESS" -p "$BASHPID" >/dev/null
    # Each build in a subshell of its own with -e, and its status taken after: run as part of an
    # || or an if, a function would go on past a failed command.
    set +e
    for build in "$@"; do
      (set -e; "$build") >"$BUILDS_DIR/$build.log" 2>&1
      rc=$?
      if [ "$rc" -ne 0 ]; then echo "$rc" >"$BUILDS_DIR/$build.failed"; exit "$rc"; fi
      touch "$BUILDS_DIR/$build.done"
    done
  ) &
  BUILDER=$!
  set +m
}

# await_build BUILD: waits for a background build, then shows its output without the progress
# lines, so that the tests' output (and ctest's closing lines, which CI reads) stays in one piece.
# A build that failed, or that the builds never reached because they ended, fails the command.
NINJA_PROGRESS='^\[[0-9]+/[0-9]+\]'
await_build() {
  local build=$1 log=$BUILDS_DIR/$1.log at rc=0
  if [ ! -e "$BUILDS_DIR/$build.done" ]; then
    at=$(grep -Eo "$NINJA_PROGRESS" "$log" 2>/dev/null | tail -n 1 || true)
    echo "== still building: $build${at:+, at step $at}"
  fi
  while [ ! -e "$BUILDS_DIR/$build.done" ]; do
    if [ -e "$BUILDS_DIR/$build.failed" ] || ! kill -0 "$BUILDER" 2>/dev/null; then
      # Looked at again: it may have ended between the two looks.
      [ -e "$BUILDS_DIR/$build.done" ] || rc=$(cat "$BUILDS_DIR/$build.failed" 2>/dev/null || echo 1)
      break
    fi
    sleep 1
  done
  grep -Ev "$NINJA_PROGRESS " "$log" 2>/dev/null || true
  [ "$rc" -eq 0 ] || { echo "error: $build failed" >&2; exit "$rc"; }
}

cmd=${1:-}
case "$cmd" in
  build)
    install_missing
    install_board_test
    build_tree build
    ;;
  run)
    install_missing
    build_tree build
    shift
    exec ./build/virelkan-station run plans/factory.toml "$@"
    ;;
  arm)
    install_missing
    build_tree build
    build_arm
    test_arm
    ;;
  test)
    install_missing
    install_board_test
    build_tree build
    start_builds build_arm build_asan build_tsan build_fuzz
    test_normal
    await_build build_arm
    test_arm
    await_build build_asan
    test_asan
    await_build build_tsan
    test_tsan
    await_build build_fuzz
    test_fuzz
    echo "== all test builds passed in $SECONDS s"
    ;;
  bench)
    install_missing
    build_tree build
    for b in build/bench_*; do echo "== $b"; "$b"; done
    ;;
  *)
    usage
    [ -z "$cmd" ] || [ "$cmd" = -h ] || [ "$cmd" = --help ] || exit 2
    ;;
esac
