#!/usr/bin/env bash
# Fuzzes the data-file library's readers with libFuzzer (not part of CI).
#   scripts/fuzz.sh [seconds]   build every harness of tests/datafiles/fuzz with clang
#                               (AddressSanitizer, UndefinedBehaviorSanitizer) and run
#                               each for the given time (60 s by default)
# Each harness starts from its reader's fixtures (tests/datafiles/fixtures/<reader>/)
# and works on a copy of them, so the repository's seeds stay as they are.  Every
# input that crashes a harness is kept as a fixture under
# tests/datafiles/fixtures/fuzz/<reader>/, where the normal test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [seconds]" >&2; exit 2 ;;
esac

need=(clang libclang-rt-14-dev cmake ninja-build)
bash scripts/install_missing.sh "${need[@]}"

build=build/fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVREL_FUZZ=ON -DKAVREL_TESTS=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-2}"

found=0
for harness in "$build"/tests/datafiles/fuzz/fuzz_*; do
  [ -x "$harness" ] || continue
  reader=${harness##*/fuzz_}
  work=$(mktemp -d)
  mkdir -p "$work/corpus" "$work/crashes"
  if [ -d "tests/datafiles/fixtures/$reader" ]; then
    cp -r "tests/datafiles/fixtures/$reader/." "$work/corpus/"
  fi
  echo "== $reader: ${seconds} s"
  set +e
  "$harness" "$work/corpus" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/crashes/" 2>"$work/log"
  rc=$?
  set -e
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$work/log" || true
  grep -E '^#[0-9]+.*DONE' "$work/log" | tail -1 || true
  for crash in "$work"/crashes/*; do
    [ -f "$crash" ] || continue
    mkdir -p "tests/datafiles/fixtures/fuzz/$reader"
    cp "$crash" "tests/datafiles/fixtures/fuzz/$reader/"
    echo "   kept tests/datafiles/fixtures/fuzz/$reader/${crash##*/}"
    found=$((found + 1))
  done
  if [ $rc -ne 0 ]; then
    echo "   the harness stopped with status $rc; its report:"
    grep -E 'ERROR|SUMMARY|==[0-9]+==|terminate|what\(\)' "$work/log" | head -20 || true
  fi
  rm -rf "$work"
done

if [ $found -gt 0 ]; then
  echo "fuzz: $found crashing input(s) kept as fixtures; mend the reader, then the test run replays them"
  exit 1
fi
echo "fuzz: no crash found"
