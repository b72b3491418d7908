#!/usr/bin/env bash
# Fuzzes the data-file library's readers, the job-line reader and a job's
# set-up with libFuzzer (not part of CI).
#   scripts/fuzz.sh [seconds] [processes] [harness...]
#       build every harness (tests/datafiles/fuzz, tests/jobparse/fuzz,
#       tests/driver/fuzz) with clang
#       (AddressSanitizer, UndefinedBehaviorSanitizer) and run each named one (all
#       by default) for the given time (60 s by default) with the given number of
#       fuzzing processes side by side (1 by default)
#   FUZZ_JOBS=n       build with n jobs (2 by default)
#   FUZZ_BUILD=0      run the harnesses already built, without building: for
#                     several runs of the script side by side on one build
#   FUZZ_LOGS=folder  keep each harness's output there as <harness>.log
#   FUZZ_GO_ON=1      go on past a crash, a timeout or running out of memory
#                     (libFuzzer's fork mode, with one process at least) to the
#                     end of the time: every crashing input found on the way
#                     is kept as a fixture, not only the first
# A data-file reader's harness starts from its reader's fixtures
# (tests/datafiles/fixtures/<reader>/), the job-line reader's from every job
# file (*.kv) under tests/ and examples/, the set-up's from the job files of
# tests/jobs/ with their data files beside them; each works on a copy, so
# the repository's seeds stay as they are.  Every input that crashes a
# harness is kept as a fixture (tests/datafiles/fixtures/fuzz/<reader>/,
# tests/jobparse/fixtures/fuzz/ for the job-line reader, where the normal
# test run replays it, or tests/driver/fixtures/fuzz/ for the set-up).
# A job text names files to include and to write: the harnesses run in a
# scratch folder and, when the script runs as root, as the user nobody.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
processes=${2:-1}
shift $(( $# < 2 ? $# : 2 ))
only=("$@")
case "$seconds$processes" in
  ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [seconds] [processes] [harness...]" >&2; exit 2 ;;
esac

need=(clang libclang-rt-14-dev libomp-dev cmake ninja-build)
bash scripts/install_missing.sh "${need[@]}"

build=build/fuzz
if [ "${FUZZ_BUILD:-1}" != 0 ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVREL_FUZZ=ON -DKAVREL_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${FUZZ_JOBS:-2}"
fi
logs=${FUZZ_LOGS:-}
[ -n "$logs" ] && mkdir -p "$logs" && logs=$(cd "$logs" && pwd)

as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)

found=0
for harness in "$build"/tests/datafiles/fuzz/fuzz_* "$build"/tests/jobparse/fuzz/fuzz_* "$build"/tests/driver/fuzz/fuzz_*; do
  [ -x "$harness" ] || continue
  reader=${harness##*/fuzz_}
  if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $reader "* ]]; then continue; fi
  work=$(mktemp -d)
  mkdir -p "$work/corpus" "$work/seeds" "$work/crashes" "$work/run"
  if [ "$reader" = jobreader ]; then
    keep=tests/jobparse/fixtures/fuzz
    while IFS= read -r -d '' f; do
      cp "$f" "$work/seeds/$(sha1sum <"$f" | cut -c1-16)"
    done < <(find tests examples -name '*.kv' -type f -print0)
  elif [ "$reader" = jobsetup ]; then
    keep=tests/driver/fixtures/fuzz
    while IFS= read -r -d '' f; do
      cp "$f" "$work/seeds/$(sha1sum <"$f" | cut -c1-16)"
    done < <(find tests/jobs -name '*.kv' -type f -print0)
    # The data the seed jobs name, in the folder where the harness starts
    # (of two files of one name, the first found).
    while IFS= read -r -d '' f; do
      [ -e "$work/run/${f##*/}" ] || cp "$f" "$work/run/"
    done < <(find tests/jobs -mindepth 2 -type f ! -name '*.kv' ! -name '*.md' ! -name '*.R' -size -4M -print0)
  else
    keep=tests/datafiles/fixtures/fuzz/$reader
    if [ -d "tests/datafiles/fixtures/$reader" ]; then
      cp -r "tests/datafiles/fixtures/$reader/." "$work/seeds/"
    fi
  fi
  if [ -d "$keep" ]; then cp -r "$keep/." "$work/seeds/"; fi
  cp "$harness" "$work/harness"
  [ ${#as_user[@]} -gt 0 ] && chown -R nobody:nogroup "$work"
  fork=()
  [ "$processes" -gt 1 ] && fork=(-fork="$processes")
  if [ "${FUZZ_GO_ON:-0}" != 0 ]; then
    # Only fork mode goes on past a crash; each crash leaves its input in
    # the artifact folder.
    fork=(-fork="$processes" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  echo "== $reader: ${seconds} s, $processes process(es)"
  set +e
  # Paths are absolute: a harness may move to a folder of its own.
  # One core a fuzzing process: the set-up's OpenMP steps would take the machine.
  (cd "$work/run" && OMP_NUM_THREADS=1 OMP_WAIT_POLICY=passive \
    "${as_user[@]}" "$work/harness" "${fork[@]}" "$work/corpus" "$work/seeds" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/crashes/") 2>"$work/log"
  rc=$?
  set -e
  [ -n "$logs" ] && cp "$work/log" "$logs/$reader.log"
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$work/log" || true
  grep -E '^#[0-9]+.*(DONE|: cov:)' "$work/log" | tail -1 || true
  for crash in "$work"/crashes/* "$work"/run/crash-* "$work"/run/timeout-* "$work"/run/oom-*; do
    [ -f "$crash" ] || continue
    mkdir -p "$keep"
    cp "$crash" "$keep/"
    echo "   kept $keep/${crash##*/}"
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
