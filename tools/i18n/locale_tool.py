#!/usr/bin/env python3
"""Helpers for the locale files in src/i18n/locales.

  locale_tool.py same <code> [--plain]   list the keys whose value is identical to English
                                         (TSV: key, value; --plain: keys only)
  locale_tool.py apply <code> <file>     write the translations of <file> into <code>.json
  locale_tool.py check <code>            placeholders, line breaks and leading symbols
                                         against English

A translation file is either a JSON object (key -> text) or lines of "key<TAB>text"
where "\\n" in the text stands for a line break. Applying reads the locale file as it
is at that moment, replaces the values of the listed keys only and writes the file back
in the same form (two-space indent, UTF-8, key order unchanged). Keys that the locale
file does not hold are reported and skipped, never added.
"""

import json
import os
import re
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCALES = os.path.join(ROOT, "src", "i18n", "locales")
PLACEHOLDER = re.compile(r"(?<!\{)\{([A-Za-z_][A-Za-z0-9_]*)(?::[^}]*)?\}")


def path_of(code):
    return os.path.join(LOCALES, code + ".json")


def load(code):
    with open(path_of(code), encoding="utf-8") as f:
        return json.load(f)


def dump(code, doc):
    text = json.dumps(doc, ensure_ascii=False, indent=2) + "\n"
    fd, tmp = tempfile.mkstemp(dir=LOCALES, prefix="." + code + ".", suffix=".tmp")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path_of(code))


def read_translations(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if text.lstrip().startswith("{"):
        return json.loads(text)
    out = {}
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        if "\t" not in line:
            sys.exit(f"{path}:{n}: no tab between key and text")
        key, value = line.split("\t", 1)
        out[key.strip()] = value.replace("\\n", "\n")
    return out


def placeholders(text):
    return sorted(PLACEHOLDER.findall(text))


def leading_symbol(text):
    m = re.match(r"^([^\w\s\"'(«„¿¡<{]+)\s", text)
    return m.group(1) if m else ""


def problems(key, en, value):
    found = []
    if placeholders(en) != placeholders(value):
        found.append(f"placeholders {placeholders(value)} != {placeholders(en)}")
    if en.count("\n") != value.count("\n"):
        found.append("line breaks differ")
    if leading_symbol(en) != leading_symbol(value):
        found.append(f"leading symbol {leading_symbol(value)!r} != {leading_symbol(en)!r}")
    if re.findall(r"</?[a-zA-Z]+", en) != re.findall(r"</?[a-zA-Z]+", value):
        found.append("HTML tags differ")
    return found


def cmd_same(code, plain=False):
    en, doc = load("en"), load(code)
    for k, v in doc.items():
        if en.get(k) == v:
            print(k if plain else k + "\t" + v.replace("\n", "\\n"))


def cmd_apply(code, path):
    new = read_translations(path)
    en, doc = load("en"), load(code)
    changed = 0
    for k, v in new.items():
        if k not in doc:
            print(f"skipped (not in {code}.json): {k}", file=sys.stderr)
            continue
        for p in problems(k, en.get(k, ""), v):
            print(f"warning {code} {k}: {p}", file=sys.stderr)
        if doc[k] != v:
            doc[k] = v
            changed += 1
    dump(code, doc)
    print(f"{code}: {changed} values changed")


def cmd_check(code):
    en, doc = load("en"), load(code)
    bad = 0
    for k, v in doc.items():
        for p in problems(k, en.get(k, ""), v):
            print(f"{code} {k}: {p}")
            bad += 1
    return 1 if bad else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "same":
        cmd_same(argv[1], "--plain" in argv)
    elif len(argv) == 3 and argv[0] == "apply":
        cmd_apply(argv[1], argv[2])
    elif len(argv) == 2 and argv[0] == "check":
        return cmd_check(argv[1])
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
