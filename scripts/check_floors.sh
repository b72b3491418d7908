#!/usr/bin/env bash
# Checks that dependencies between the folders run one way.
#
# The allowed dependencies of each folder are read from the kv_folder(...)
# lines of CMakeLists.txt, where they are declared once: a folder may use
# itself and every folder its DEPS reach, directly or through their own DEPS.
# Every #include "<folder>/..." in src/<folder>/ and in tests/<folder>/ must
# stay within that set; tests/support may use any folder of src/, since it
# serves the tests of every floor.  Prints each file and include that crosses
# a floor and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 - "$@" <<'PY'
import os, re, sys

cmake = open("CMakeLists.txt").read()
deps = {}
for m in re.finditer(r"^kv_folder\(\s*([\w/]+)((?:\s+DEPS)?[^)]*)\)", cmake, re.M):
    folder, rest = m.group(1), m.group(2).split()
    deps[folder] = rest[1:] if rest and rest[0] == "DEPS" else []

def reach(folder, seen=None):
    seen = set() if seen is None else seen
    for d in deps.get(folder, []):
        if d not in seen:
            seen.add(d)
            reach(d, seen)
    return seen

folders = sorted(deps, key=len, reverse=True)  # longest first: datafiles/core before datafiles

def folder_of(path):
    """The declared folder a path under src/ or tests/ belongs to, or None."""
    for f in folders:
        if path == f or path.startswith(f + "/"):
            return f
    return None

include = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
failures = []
for top in ("src", "tests", "bench"):
    for dirpath, _, files in os.walk(top):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            if top == "bench" or rel.startswith("support/") or rel.startswith("jobs/"):
                owner = None          # any floor of src/ may be used here
            else:
                owner = folder_of(os.path.dirname(rel))
                if owner is None:
                    failures.append(f"{path}: folder {os.path.dirname(rel)} is not declared in CMakeLists.txt")
                    continue
            allowed = None if owner is None else {owner} | reach(owner)
            with open(path, errors="replace") as fh:
                for lineno, line in enumerate(fh, 1):
                    m = include.match(line)
                    if not m:
                        continue
                    target = folder_of(os.path.dirname(m.group(1)))
                    if target is None:
                        continue      # a file of the test folder itself, or not a src/ folder
                    if allowed is not None and target not in allowed:
                        failures.append(f"{path}:{lineno}: includes \"{m.group(1)}\": "
                                        f"{owner} may not use {target} "
                                        f"(allowed: {', '.join(sorted(allowed))})")

for f in failures:
    print(f)
if failures:
    print(f"check_floors: {len(failures)} include(s) cross a floor; "
          "declare the dependency in CMakeLists.txt or move the code to a lower floor",
          file=sys.stderr)
    sys.exit(1)
print("check_floors: every include stays within its folder's declared dependencies")
PY
