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
no work to Qt's pool, so only Qt's code runs there. Reports are grouped by those two
frames and the nearest frames of this tree's sources on each side, most frequent first;
with --all the groups whose accesses are both in libraries are listed too, else only
counted.
"""

import collections
import glob
import re
import sys

FRAME = re.compile(r"#\d+ (.*?) (\S+) \((\S+?)\+0x[0-9a-f]+\)")
ACCESS_HEADS = ("write", "read", "previous", "atomic")


def is_library(module: str) -> bool:
    return module.startswith(("lib", "ld-linux"))


def own_source(path: str) -> bool:
    return "../src/" in path or "../tests/" in path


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
        near = next((p.split("/")[-1] for _, p, _ in frames if own_source(p)), "-")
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
            elif any(a[0] == "lost" for a in acc):
                kind = "data race, library access and a lost stack"
            else:
                kind = "data race, both accesses in libraries"
            kinds[kind] += 1
            key = (kind, " | ".join(f"{a[1]} <{a[2]}>" for a in acc))
            groups[key] += 1
            example.setdefault(key, name)
    print(f"{total} reports")
    for kind, n in kinds.most_common():
        print(f"  {n:5d}  {kind}")
    for (kind, where), n in groups.most_common():
        if kind == "data race, both accesses in libraries" and not show_all:
            continue
        print(f"{n:5d}  {kind}: {where}  [{example[(kind, where)]}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
