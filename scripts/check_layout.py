#!/usr/bin/env python3
"""Checks the include directions between the tree's folders against one table.

    scripts/check_layout.py [SOURCE_DIR]      (default: the checkout this script is in)

Each row of LAYERS is a folder of the tree (the longest row that prefixes a file's path owns
it) with the folders whose public headers its code may include, and the folders whose headers,
public or private, its tests and benches may also include (the programs they host in one
process, the test helpers they share). Beside the table:
  - every folder may include its own headers and the public headers of common/;
  - tests and benches (files under a tests/ or bench/ folder) may also include the public headers
    of sim/ (the simulated machine they run on) and anything under tests/ (shared bench helpers);
  - a folder's public headers are those under an include/ folder inside it; everything else
    (src/, tools/, tests/, ...) is private to the folder.

An include is resolved to a file of the tree by this rule: a quoted name is first looked up
beside the including file; otherwise the tree's files whose path ends in the name are the
candidates, and the one sharing the longest leading folders with the including file wins (its
own folder first, as its build's include path has it), then the one in the fewest folders
(<mmsystem.h> is include/mmsystem.h, not include/audio/mmsystem.h). A name that no file of the
tree ends in is an outside header and is not checked. Each include that breaks a rule is printed
as file:line with the rule; the exit status is 1 when there is any.
"""

import os
import re
import subprocess
import sys
from collections import defaultdict

# folder: (may include the public headers of, its tests and benches may also include any header of)
LAYERS = {
    # The ground: the Windows stand-in includes nothing of the product (but common/, like all).
    "platform": ([], []),
    "common": (["platform"], []),
    # The numeric libraries: no platform calls.
    "service/dsp": ([], []),
    "vimora": ([], []),
    # The speech pair, one level: the models' streams take features, the extractor the models'
    # frame types.
    "e2easr_model": (["vimora", "feature_extractor"], []),
    "feature_extractor": (["vimora", "e2easr_model"], ["e2easr_model"]),
    "aec": ([], []),
    # The echo canceller's front end: the canceller behind a capture endpoint.
    "aec/frontend": (["aec", "platform"], []),
    # The deliverables.
    "driver": (["platform", "remote"], []),
    "service": (["platform", "service/dsp", "vimora", "e2easr_model", "feature_extractor", "aec",
                 "aec/frontend"], []),
    "bridge": (["platform"], ["app", "driver"]),
    "app": (["platform"], ["bridge", "driver"]),
    "remote": (["platform"], []),
    "tools": (["platform"], []),
    # Above the components it simulates.
    "sim": (["platform", "service", "service/dsp", "aec", "aec/frontend"], ["platform"]),
    # The system tests and the shared bench helpers: above everything.
    "tests": (["*"], []),
}
# A folder built as part of the component around it: it may include that component's private
# headers as well (the canceller's front end reads the canceller's state and trace).
PART_OF = {"aec/frontend": ["aec"]}
EVERYONE_MAY_USE = ["common"]
TESTS_MAY_USE = ["sim"]
TESTS_MAY_REACH = ["tests"]

SOURCE = (".h", ".hpp", ".inc", ".inl", ".cpp", ".c", ".def")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.MULTILINE)


def tree_files(top):
    try:
        out = subprocess.run(["git", "-C", top, "ls-files", "-co", "--exclude-standard"],
                             capture_output=True, text=True, check=True).stdout
        return [f for f in out.splitlines() if os.path.isfile(os.path.join(top, f))]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for folder, dirs, names in os.walk(top):
            dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
            files += [os.path.relpath(os.path.join(folder, n), top) for n in names]
        return files


def owner(path):
    """The row that owns a file: the longest folder of the table that prefixes its path."""
    best = None
    for row in LAYERS:
        if path.startswith(row + "/") and (best is None or len(row) > len(best)):
            best = row
    return best


def parts_under(row, path):
    return path[len(row) + 1:].split("/")[:-1]


def is_test(row, path):
    return any(p in ("tests", "bench") for p in parts_under(row, path))


def is_public(row, path):
    return "include" in parts_under(row, path)


def common_depth(a, b):
    n = 0
    for x, y in zip(a.split("/"), b.split("/")):
        if x != y:
            break
        n += 1
    return n


def check(top):
    files = tree_files(top)
    known = set(files)
    by_suffix = defaultdict(list)
    for f in files:
        parts = f.split("/")
        for i in range(len(parts)):
            by_suffix["/".join(parts[i:])].append(f)

    def resolve(path, quoted, name):
        beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
        if quoted and beside in known:
            return beside
        candidates = by_suffix.get(name)
        if not candidates:
            return None  # an outside header
        return max(candidates, key=lambda c: (common_depth(c, path), -c.count("/")))

    problems = []
    for path in sorted(f for f in files if f.endswith(SOURCE)):
        row = owner(path)
        if row is None:
            continue
        uses, reaches = LAYERS[row]
        test = is_test(row, path)
        if "*" in uses:
            continue
        may_use = uses + EVERYONE_MAY_USE + (TESTS_MAY_USE if test else [])
        may_reach = reaches + TESTS_MAY_REACH if test else []
        with open(os.path.join(top, path), encoding="utf-8", errors="replace") as source:
            text = source.read()
        for match in INCLUDE.finditer(text):
            target = resolve(path, match.group(1) == '"', os.path.normpath(match.group(2)))
            to = owner(target) if target else None
            if to is None or to == row or to in may_reach or to in PART_OF.get(row, []):
                continue
            where = f"{path}:{text.count(chr(10), 0, match.start()) + 1}: includes {target}"
            if to not in may_use:
                problems.append(f"{where}: {row}/ may not include from {to}/")
            elif not is_public(to, target):
                problems.append(f"{where}: a private header of {to}/ (not under an include/ of it)")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, ".."))
    problems = check(top)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layout: {len(problems)} include(s) break the table in {__file__}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
