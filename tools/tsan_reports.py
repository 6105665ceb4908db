#!/usr/bin/env python3
"""Counts the ThreadSanitizer reports of a test run and says who made each racing access.

    tools/tsan_reports.py /tmp/tsan/tsan [--all]

The argument is the log_path prefix the run used (TSAN_OPTIONS log_path=); every file
starting with it is read. For each report, each of its two accesses is put down to the
frame that made it (the first frame below the sanitizer's own): "project" when that frame
is in a program or test binary built from this tree, "library" when it is in a shared
library (Qt, GLib, xcb, libpng, libc, libstdc++), "lost" when the sanitizer could not
restore the stack. A lost access made on a thread that Qt started (QThread::start: Qt's
thread pool, its D-Bus thread) counts as "library": this tree starts no QThread and hands
no work to Qt's pool, so only Qt's code runs there.

A data race whose accesses are both made inside libraries still concerns this tree when a
frame of this tree's sources lies deeper in either stack (a QString member of the
program's own record, changed by two threads without a lock, races inside
QArrayData::reallocateUnaligned): such reports are counted apart, as "project frames
below library accesses", and listed like the races of a project access. Only reports
without any frame of this tree in either stack count as "both accesses in libraries".
Reports are grouped by the two accessing frames and the nearest frames of this tree's
sources on each side, most frequent first; with --all the groups whose accesses and stacks
lie in libraries only are listed too, else only counted.
"""

import collections
import glob
import os
import re
import sys

FRAME = re.compile(r"#\d+ (.*?) (\S+) \((\S+?)\+0x[0-9a-f]+\)")
ACCESS_HEADS = ("write", "read", "previous", "atomic")
PROJECT_BELOW = "data race, library accesses with project frames below them"
LIBRARIES_ONLY = "data race, both accesses in libraries"


def is_library(module: str) -> bool:
    return module.startswith(("lib", "ld-linux"))


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def own_source(path: str) -> bool:
    """A file of this tree's sources or tests: below this checkout, or reached from a build
    folder beside them ("<build>/../src/...")."""
    if "../src/" in path or "../tests/" in path:
        return True
    full = os.path.normpath(path)
    return any(full.startswith(os.path.join(ROOT, part) + os.sep) for part in ("src", "tests"))


ACCESS_THREAD = re.compile(r" by (?:thread (T\d+)|main thread)")
THREAD_MADE = re.compile(r"Thread (T\d+) .*?created by .*? at:\n(.*?)(?:\n\s*\n|$)", re.S)


def qt_threads(report: str) -> set:
    """The threads of a report that Qt started (the first frame of their creation is QThread::start)."""
    out = set()
    for thread, stack in THREAD_MADE.findall(report):
        frames = [fn for fn, _, mod in FRAME.findall(stack) if not mod.startswith("libtsan")]
        if frames and frames[0].startswith("QThread::start"):
            out.add(thread)
    return out


def accesses(report: str):
    """(kind, frame, nearest own source) for each access block of one report."""
    out = []
    by_qt = qt_threads(report)
    for block in re.split(r"\n\s*\n", report):
        lines = [l for l in block.strip().split("\n") if "WARNING:" not in l]
        if not lines or not lines[0].strip().lower().startswith(ACCESS_HEADS):
            continue
        frames = [(fn, path, mod) for fn, path, mod in FRAME.findall("\n".join(lines)) if not mod.startswith("libtsan")]
        if not frames:
            who = ACCESS_THREAD.search(lines[0])
            if who and who.group(1) in by_qt:
                out.append(("library", f"lost stack on {who.group(1)}, a thread Qt started", "-"))
            else:
                out.append(("lost", "-", "-"))
            continue
        fn, path, mod = frames[0]
        # The nearest frame of this tree's sources in the stack: the project code the access
        # was made for, where a library made it.
        near = next((f"{f[:40]}@{p.split('/')[-1]}" for f, p, _ in frames if own_source(p)), "-")
        if is_library(mod):
            out.append(("library", f"{mod}:{fn[:50]}", near))
        else:
            out.append(("project", f"{fn[:50]}@{path.split('/')[-1]}", near))
    return out


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    show_all = "--all" in sys.argv[2:]
    kinds = collections.Counter()
    groups = collections.Counter()
    example = {}
    total = 0
    for name in sorted(glob.glob(sys.argv[1] + "*")):
        text = open(name, errors="replace").read()
        for report in text.split("==================")[1:]:
            warning = re.search(r"WARNING: ThreadSanitizer: ([^(\n]*)", report)
            if not warning:
                continue
            total += 1
            title = warning.group(1).strip()
            acc = accesses(report)
            if title != "data race":
                kind = title
            elif any(a[0] == "project" for a in acc):
                kind = "data race, a project access"
            elif any(a[2] != "-" for a in acc):
                kind = PROJECT_BELOW
            elif any(a[0] == "lost" for a in acc):
                kind = "data race, library access and a lost stack"
            else:
                kind = LIBRARIES_ONLY
            kinds[kind] += 1
            key = (kind, " | ".join(f"{a[1]} <{a[2]}>" for a in acc))
            groups[key] += 1
            example.setdefault(key, name)
    print(f"{total} reports")
    for kind, n in kinds.most_common():
        print(f"  {n:5d}  {kind}")
    for (kind, where), n in groups.most_common():
        if kind == LIBRARIES_ONLY and not show_all:
            continue
        print(f"{n:5d}  {kind}: {where}  [{example[(kind, where)]}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
