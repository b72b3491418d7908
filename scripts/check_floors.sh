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
#
# The data-file library (src/datafiles, tests/datafiles) stands alone and is
# held to more: no include of any other folder of ours, written in any form
# ("...", <...>, or a relative path), no header of fmt, OpenMP, BLAS or
# LAPACK, and no call that ends the process in src/datafiles.
#
#   check_floors.sh [tree]      check the tree (default: this repository)
#   check_floors.sh --self-test check that a fixture tree with crossings fails
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--self-test" ]; then
  fixture=tests/datafiles/fixtures/floors
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # The fixture's files end in .in so that the check of the real tree does
  # not see them.
  (cd "$fixture" && find . -type f -name '*.in' | while read -r f; do
     mkdir -p "$tmp/$(dirname "$f")"; cp "$f" "$tmp/${f%.in}"; done)
  set +e
  out=$(bash "$0" "$tmp" 2>&1)
  rc=$?
  set -e
  expected=$(sed "s|^|$tmp/|" "$fixture/expected.txt")
  got=$(printf '%s\n' "$out" | grep "^$tmp/" | sed 's/: includes.*\|: calls.*\|: folder.*//' | sort -u)
  if [ $rc -ne 1 ] || [ "$got" != "$(printf '%s\n' "$expected" | sort)" ]; then
    echo "check_floors self-test: expected exit 1 with these findings:"
    printf '%s\n' "$expected"
    echo "got exit $rc with:"
    printf '%s\n' "$out"
    exit 1
  fi
  echo "check_floors self-test: the fixture's crossings are found"
  exit 0
fi

python3 - "${1:-.}" <<'PY'
import os, re, sys

root = sys.argv[1]
cmake = open(os.path.join(root, "CMakeLists.txt")).read()
deps = {}
for m in re.finditer(r"^kv_folder\(\s*([\w/]+)([^)]*)\)", cmake, re.M):
    folder, words = m.group(1), m.group(2).split()
    deps[folder] = words[words.index("DEPS") + 1:] if "DEPS" in words else []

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
any_include = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
# Outside libraries the data-file library does without.
outside = re.compile(r'^(fmt/|omp\.h$|cblas\.h$|lapacke|lapack\.h$|openblas)')
# Ends of the process; the library throws its own error instead.
ends = re.compile(r'(?<![\w.>])(?:std::)?(exit|_Exit|quick_exit|abort|terminate)\s*\(')
src_folders = {d for d in os.listdir(os.path.join(root, "src"))
               if os.path.isdir(os.path.join(root, "src", d))}

def datafiles_findings(path, rel_dir, top, lineno, line):
    """Crossings of the standalone data-file library on one line."""
    found = []
    m = any_include.match(line)
    if m:
        inc = m.group(1)
        if outside.match(inc):
            found.append(f'{path}:{lineno}: includes "{inc}": the data-file library uses only '
                         'the C++ standard library')
        else:
            # Where the include lands: read from src/, and relative to the file.
            as_written = os.path.normpath(inc).split(os.sep)[0]
            relative = os.path.relpath(os.path.normpath(os.path.join(top, rel_dir, inc)), top)
            for k, first in enumerate((as_written, relative.split(os.sep)[0])):
                if first == ".." and k == 1:
                    found.append(f'{path}:{lineno}: includes "{inc}": outside its folder')
                    break
                if first in (src_folders | {"support"}) - {"datafiles"}:
                    found.append(f'{path}:{lineno}: includes "{inc}": the data-file library '
                                 f'may not use {first}')
                    break
    elif top == "src":
        code = line.split("//")[0]
        m = ends.search(code)
        if m:
            found.append(f"{path}:{lineno}: calls {m.group(1)}: the data-file library never "
                         "ends the process")
    return found

failures = []
for top in ("src", "tests", "bench"):
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, os.path.join(root, top))
            rel_dir = os.path.dirname(rel)
            datafiles = top in ("src", "tests") and rel.startswith("datafiles/")
            if top == "bench" or rel.startswith("support/") or rel.startswith("jobs/"):
                owner = None          # any floor of src/ may be used here
            elif top == "tests" and rel.startswith("datafiles/fuzz/"):
                owner = "datafiles/formats/xls_write"   # the harnesses drive every reader and the writer
            else:
                owner = folder_of(rel_dir)
                if owner is None:
                    failures.append(f"{path}: folder {rel_dir} is not declared in CMakeLists.txt")
                    continue
            allowed = None if owner is None else {owner} | reach(owner)
            with open(path, errors="replace") as fh:
                for lineno, line in enumerate(fh, 1):
                    if datafiles:
                        failures += datafiles_findings(path, rel_dir, top, lineno, line)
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

failures = list(dict.fromkeys(failures))
for f in failures:
    print(f)
if failures:
    print(f"check_floors: {len(failures)} include(s) or call(s) cross a floor; "
          "declare the dependency in CMakeLists.txt or move the code to a lower floor",
          file=sys.stderr)
    sys.exit(1)
print("check_floors: every include stays within its folder's declared dependencies")
PY
