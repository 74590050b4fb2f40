#!/usr/bin/env bash
# Builds the Linux and the Windows targets and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/deps.sh all

# CTest starts a one-node Slurm per build for the farm tests and stops it after
# them; this stops it too when a run is cut short.
fuzz_corpus=""
cleanup() {
  for build in dev asan; do
    [ -f "build/$build/tests/farm/slurm/pids" ] && bash scripts/slurm-local.sh stop "build/$build/tests/farm/slurm"
  done
  [ -z "$fuzz_corpus" ] || rm -rf "$fuzz_corpus"
}
trap cleanup EXIT

# Configures and builds one preset: every target, or those named after it.
# Debug information is line tables only: a failure still names its file and
# line, and the builds, most of CI's time on a small machine, take a third less.
line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
build() {
  local preset=$1
  shift
  cmake --preset "$preset" "${line_tables[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" "$@"
}

echo "== Linux build and tests"
build dev
ctest --preset dev -j "$jobs"

echo "== Windows build"
build mingw

echo "== Windows tests under Wine: the DLL through the Windows host, and the Linux build's results"
wine_start=$(date +%s)
ctest --test-dir build/mingw --output-on-failure -j "$jobs"
# The Linux file checks read the DLL just built, as a host on any system would;
# the Windows vresk renders the test card as the Linux one does, bit for bit.
VRESK_WINDOWS_MODULE=$PWD/build/mingw/bin/Vresk.kxfx \
VRESK_WINDOWS_VRESK=$PWD/build/mingw/bin/vresk.exe \
  ctest --preset dev -j "$jobs" -R '^(foundation\.ModuleFile\..*/Windows|crossplatform\.)'
echo "Wine part: $(( $(date +%s) - wine_start )) s"

echo "== clang, AddressSanitizer and UndefinedBehaviorSanitizer: every Linux target and test"
# The sanitizer build is the clang build: the whole tree compiled by the second
# compiler with warnings as errors, at no extra build; gcc builds dev, tsan, mingw.
build asan
ctest --preset asan -j "$jobs"

echo "== ThreadSanitizer: the concurrent parts (host, render path, validator)"
# The host's worker pool runs every kernel; the validator renders frames on many
# threads at once. The other suites are single-threaded and run under ASan above.
build tsan --target vresk_simhost_tests vresk_render_tests vresk_validator_tests
ctest --preset tsan -j "$jobs" -L 'simhost|validator'
ctest --preset tsan -j "$jobs" -R '^render\.'

echo "== Validator at strictness 10"
# A new seed each day explores new values; a failure prints the line that replays it.
build/dev/bin/vresk validate build/dev/bin/Vresk.kxfx --strictness 10 \
  --seed "${VRESK_VALIDATE_SEED:-$(date -u +%Y%m%d)}"

echo "== Fuzzing, bounded"
build fuzz
fuzz_corpus=$(mktemp -d)
# New inputs go to the scratch folder; the committed seeds are only read.
build/fuzz/bin/vresk_fuzz -max_total_time="${VRESK_FUZZ_SECONDS:-60}" -max_len=256 \
  -print_final_stats=1 -artifact_prefix="$PWD/build/fuzz/" "$fuzz_corpus" fuzz/corpus
