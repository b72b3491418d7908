#!/usr/bin/env bash
# Runs the fuzz target of the job-line reader and the job-file directives.
#   scripts/fuzz.sh SECONDS [PROCESSES]
# Builds build/fuzz with clang (installed when missing), seeds the corpus
# with every job file (*.kv) under tests/ and examples/, and fuzzes for
# SECONDS with PROCESSES fuzzing processes side by side (default 1).
# The input names files to include and to write, so the fuzzer runs in a
# scratch folder and, when started as root, as the user nobody.  What it
# finds is copied to build/fuzz/findings/: each finding becomes a fixture
# in tests/jobparse/fixtures/fuzz/, which the job-line reader's tests replay.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${1:?usage: scripts/fuzz.sh SECONDS [PROCESSES]}
procs=${2:-1}

if ! command -v clang++ >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq clang libomp-dev
fi

cmake -S "$root" -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKAVREL_TESTS=OFF -DKAVREL_FUZZ=ON >/dev/null
cmake --build build/fuzz --target fuzz_jobreader -j "$procs"

work=$(mktemp -d)
mkdir -p "$work/corpus" "$work/seeds" "$work/findings" build/fuzz/findings
while IFS= read -r -d '' f; do
  cp "$f" "$work/seeds/$(sha1sum <"$f" | cut -c1-16)"
done < <(find tests examples -name '*.kv' -type f -print0; \
         find tests/jobparse/fixtures/fuzz -type f -print0 2>/dev/null)
cp "build/fuzz/fuzz/fuzz_jobreader" "$work/"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$work"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
echo "Fuzzing for $secs s with $procs processes in $work"
set +e
# Paths are absolute: each fuzzing process moves to a folder of its own.
(cd "$work" && "${as_user[@]}" "$work/fuzz_jobreader" -fork="$procs" -max_total_time="$secs" \
  -timeout=10 -rss_limit_mb=2048 -max_len=16384 -artifact_prefix="$work/findings/" \
  -print_final_stats=1 "$work/corpus" "$work/seeds") 2>&1 | tee build/fuzz/fuzz.log
status=${PIPESTATUS[0]}
set -e
cp "$work"/findings/* build/fuzz/findings/ 2>/dev/null || true
rm -rf "$work"
echo "Fuzzer exit status $status; findings in build/fuzz/findings: $(ls build/fuzz/findings | wc -l)"
exit "$status"
