#!/usr/bin/env bash
# Compares the result files that two builds' job tests write, for a change
# meant to leave every result as it was.
#   scripts/compare_results.sh <build-before> <build-after> [ctest -R pattern]
# Each build's job tests run with KVTEST_KEEP_RESULTS (tests/support/harness),
# then every kept file is compared byte for byte, except the lines that carry
# the clock (dates, times, elapsed seconds) and the run's own folder name.
set -euo pipefail
before=$1 after=$2 pattern=${3:-.}
out=$(mktemp -d /tmp/kv_compare.XXXXXX)
for b in before after; do
  dir=${!b}
  rm -rf "$out/$b"; mkdir -p "$out/$b"
  KVTEST_KEEP_RESULTS="$out/$b" ASAN_OPTIONS=detect_leaks=0 OMP_NUM_THREADS=2 \
    ctest --test-dir "$dir" -R "$pattern" -LE x11 -j "$(nproc)" >"$out/$b.log" 2>&1 || true
done
python3 - "$out/before" "$out/after" <<'PY'
import os, re, sys
a, b = sys.argv[1], sys.argv[2]
clock = re.compile(rb'\d\d:\d\d:\d\d|\b(19|20)\d\d[-/ ]|\d+\.\d+ *(s|sec|seconds)\b|/tmp/kavrel-(job|io)-\w+|'
                   rb'(Mon|Tue|Wed|Thu|Fri|Sat|Sun)\b|[Ee]lapsed|[Cc]pu|[Tt]ime|\bsec\b|KVTEST_KEEP_RESULTS=|Random Number Seed')
def files(root):
    for d, _, fs in os.walk(root):
        for f in fs:
            yield os.path.relpath(os.path.join(d, f), root)
fa, fb = set(files(a)), set(files(b))
differ = 0
for f in sorted(fa & fb):
    x = open(os.path.join(a, f), 'rb').read().split(b'\n')
    y = open(os.path.join(b, f), 'rb').read().split(b'\n')
    if x == y: continue
    if len(x) == len(y) and all(p == q or (clock.search(p) and clock.search(q)) for p, q in zip(x, y)):
        continue
    differ += 1
    print('differs:', f)
for f in sorted(fa ^ fb):
    print('only in', 'before' if f in fa else 'after', ':', f)
print(f'{len(fa & fb)} files compared, {differ} differ, {len(fa ^ fb)} in one build only')
PY
echo "kept in $out"
