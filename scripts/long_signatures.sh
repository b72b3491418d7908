#!/usr/bin/env bash
# Lists the functions declared or defined in a folder that take more than N
# positional parameters, longest first: a review aid for arguments that
# belong in a struct, not part of the test run.
#   scripts/long_signatures.sh <folder> [N=8]
# Signatures come from universal-ctags; parameters are counted as the commas
# at the top level of the parameter list, so templates and default values
# holding commas count right.
set -euo pipefail
folder=$1 limit=${2:-8}
ctags -f - --languages=C++ --c++-kinds=+p --fields=+nS --output-format=json -R "$folder" |
python3 -c '
import json, sys
limit = int(sys.argv[1])
seen = {}
for line in sys.stdin:
    t = json.loads(line)
    sig = t.get("signature")
    if t.get("kind") not in ("function", "prototype") or not sig:
        continue
    body, depth, n = sig.strip()[1:-1], 0, 0
    if body.strip() in ("", "void"):
        continue
    n = 1
    for c in body:
        if c in "(<[{": depth += 1
        elif c in ")>]}": depth -= 1
        elif c == "," and depth == 0: n += 1
    if n > limit:
        name = (t.get("scope", "") + "::" if t.get("scope") else "") + t["name"]
        seen.setdefault((n, name), []).append("%s:%d" % (t["path"], t["line"]))
for (n, name), where in sorted(seen.items(), key=lambda kv: (-kv[0][0], kv[0][1])):
    print("%3d  %s  %s" % (n, name, " ".join(where)))
' "$limit"
