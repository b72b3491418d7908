#!/usr/bin/env bash
# Plants the faults of scripts/mutants.list one at a time, builds a Release
# build with tests in a folder of its own, runs the tests and reports which
# of them failed; the source is put back after each fault, and on any exit.
#
#   scripts/mutants.sh [-b build-folder] [-j jobs] [-T targets] [-t ctest-regex] [-n] [name-regex ...]
#
#   -b  the build folder (default build/mutants; configured when it has no build.ninja)
#   -j  parallel build and test jobs (default 4)
#   -T  build only these targets (e.g. 'kavrel test_jobs'; default all)
#   -t  run only the tests that match (ctest -R), e.g. 'Jobs' for the job tests
#   -n  no baseline run: every failing test counts (by default the tests run
#       once without a fault first, and a test that fails there is not counted)
#   name-regex: plant only the faults whose names match (grep -E); all by default
#
# Each line of mutants.list is: name <TAB> file <TAB> sed script.  The sed
# script is applied with `sed -E -i` to the file (relative to the top of the
# repository); a script that changes nothing is reported as not planted, so a
# list that no longer fits the code is seen at once.  Lines starting with #
# and blank lines are passed over.
#
# The report (also in <build-folder>/mutants.report) gives, per fault, the
# number of failing tests and their names.  A fault caught by no test is
# marked CAUGHT BY NONE, and the script then ends with status 1.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
list="$top/scripts/mutants.list"
build="$top/build/mutants"
jobs=4
tests=""
targets=""
baseline=1
while getopts "b:j:T:t:n" o; do
  case $o in
    b) build=$(realpath -m "$OPTARG") ;;
    j) jobs=$OPTARG ;;
    T) targets=$OPTARG ;;
    t) tests=$OPTARG ;;
    n) baseline=0 ;;
    *) sed -n '2,23p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
select_re=${*:-.}
select_re=${select_re// /|}

work=$(mktemp -d /tmp/kv_mutants.XXXXXX)
planted_file=""
restore() {
  if [[ -n $planted_file ]]; then
    cp -p "$work/original" "$top/$planted_file"
    planted_file=""
  fi
}
trap 'restore; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work} CCACHE_DIR=${CCACHE_DIR:-/work/.ccache}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVREL_TESTS=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >"$work/configure.log"
fi

# Builds and runs the tests; writes the names of the failing tests to $1.
# Returns 1 when the build fails.
build_and_test() {
  local failed=$1 log=$2
  # shellcheck disable=SC2086
  if ! ninja -C "$build" -j "$jobs" $targets >"$log.build" 2>&1; then
    return 1
  fi
  local args=(--test-dir "$build" -j "$jobs" -LE x11)
  [[ -n $tests ]] && args+=(-R "$tests")
  ASAN_OPTIONS=detect_leaks=0 OMP_NUM_THREADS=2 ctest "${args[@]}" >"$log" 2>&1 || true
  # "  123 - Suite.Name (Failed)" lines after "The following tests FAILED:".
  sed -n '/The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Child aborted|[A-Za-z ]+)\).*$/\1/p' |
    sort -u >"$failed"
}

: >"$work/baseline"
if ((baseline)); then
  echo "baseline: building and running the tests without a fault" >&2
  build_and_test "$work/baseline" "$work/baseline.log" || { echo "the unchanged source does not build" >&2; exit 2; }
  [[ -s $work/baseline ]] && { echo "failing without a fault (not counted):" >&2; sed 's/^/  /' "$work/baseline" >&2; }
fi

report="$build/mutants.report"
: >"$report"
none=0
while IFS=$'\t' read -r name file script || [[ -n ${name:-} ]]; do
  [[ -z ${name// /} || $name == \#* ]] && continue
  [[ $name =~ $select_re ]] || continue
  if [[ -z ${file:-} || -z ${script:-} || ! -f $top/$file ]]; then
    printf '%s\tMALFORMED LINE OR MISSING FILE (%s)\n' "$name" "${file:-}" | tee -a "$report"
    continue
  fi
  cp -p "$top/$file" "$work/original"
  planted_file=$file
  sed -E -i -e "$script" "$top/$file"
  if cmp -s "$top/$file" "$work/original"; then
    restore
    printf '%s\tNOT PLANTED: the script changes nothing in %s\n' "$name" "$file" | tee -a "$report"
    continue
  fi
  echo "planted: $name ($file)" >&2
  if ! build_and_test "$work/failed" "$work/$name.log"; then
    restore
    printf '%s\tDOES NOT BUILD (see %s)\n' "$name" "$work/$name.log.build" | tee -a "$report"
    cp "$work/$name.log.build" "$build/mutant-$name.build.log" 2>/dev/null || true
    continue
  fi
  restore
  comm -23 "$work/failed" "$work/baseline" >"$work/counted"
  count=$(wc -l <"$work/counted")
  if ((count == 0)); then
    none=1
    printf '%s\t0\tCAUGHT BY NONE\n' "$name" | tee -a "$report"
  else
    printf '%s\t%d\t%s\n' "$name" "$count" "$(paste -sd' ' "$work/counted")" | tee -a "$report"
  fi
done <"$list"

# The sources are as they were: rebuild, so that the folder holds the
# unchanged program again.
# shellcheck disable=SC2086
ninja -C "$build" -j "$jobs" $targets >/dev/null 2>&1 || true
echo "report: $report" >&2
exit $none
