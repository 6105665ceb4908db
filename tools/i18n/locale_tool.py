#!/usr/bin/env python3
"""Helpers for the locale files in src/i18n/locales.

  locale_tool.py same <code> [--plain]   list the keys whose value is identical to English
                                         (TSV: key, value; --plain: keys only)
  locale_tool.py apply <code> <file>     write the translations of <file> into <code>.json
  locale_tool.py check <code>            placeholders, line breaks and leading symbols
                                         against English, and the plural variants of
                                         every counted text
  (each command takes --dir <folder> to work on another folder of locale files)

A translation file is either a JSON object (key -> text) or lines of "key<TAB>text"
where "\\n" in the text stands for a line break. Applying reads the locale file as it
is at that moment, replaces the values of the listed keys only and writes the file back
in the same form (two-space indent, UTF-8, key order unchanged). Keys that the locale
file does not hold are reported and skipped, never added.

A counted text is an object of plural variants instead of a text, for example
  "bk.days_left": {"one": "⏳ {days} day left", "other": "⏳ {days} days left"}
(see src/i18n/translator.h). The variants a language needs are those of its plural
rule: one and other, Russian one, few, many and other. A text that English counts is
counted in every language; "by" names the counting placeholder where the text has no
{count} and more than one placeholder (each language names the one its grammar agrees
with: "{posted} of {total} articles" counts by total, « {posted} articles publiés sur
{total} » by posted).
"""

import json
import os
import re
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCALES = os.path.join(ROOT, "src", "i18n", "locales")
PLACEHOLDER = re.compile(r"(?<!\{)\{([A-Za-z_][A-Za-z0-9_]*)(?::[^}]*)?\}")
# The plural categories each language writes (its CLDR rule); any other code: one, other.
PLURAL_CATEGORIES = {"ru": ("one", "few", "many", "other")}
DEFAULT_CATEGORIES = ("one", "other")
VARIANT_NAMES = ("one", "few", "many", "other")


def categories_of(code):
    return PLURAL_CATEGORIES.get(code, DEFAULT_CATEGORIES)


def path_of(code):
    return os.path.join(LOCALES, code + ".json")


def set_locales(folder):
    global LOCALES
    LOCALES = os.path.abspath(folder)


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


def counting_placeholder(value):
    """The placeholder a counted text is counted by, or None when it cannot be told."""
    if "by" in value:
        return value["by"]
    names = set(placeholders(value.get("other", "")))
    if "count" in names:
        return "count"
    return names.pop() if len(names) == 1 else None


def plural_problems(code, en, value):
    """Faults of a counted text `value` of language `code`; `en` is the English value."""
    if not isinstance(value, dict):
        return ["English counts this text: plural variants " + ", ".join(categories_of(code)) + " wanted"]
    found = []
    for name, text in value.items():
        if name != "by" and name not in VARIANT_NAMES:
            found.append(f"unknown plural variant {name!r}")
        elif not isinstance(text, str):
            found.append(f"variant {name!r} is not a text")
    if found:
        return found
    missing = [c for c in categories_of(code) if not value.get(c)]
    if missing:
        found.append("plural variant(s) missing: " + ", ".join(missing))
    by = counting_placeholder(value)
    if by is None or by not in placeholders(value.get("other", "")):
        found.append("cannot tell the counting placeholder (add \"by\")")
    return found


def variants(value):
    """(variant name, text) of a value: ("", text) for a plain text."""
    if isinstance(value, dict):
        return [(k, v) for k, v in value.items() if k in VARIANT_NAMES and isinstance(v, str)]
    return [("", value)]


def problems(key, en, value, code="en"):
    """Faults of `value` against the English value `en` (texts or counted texts)."""
    if isinstance(en, dict) or isinstance(value, dict):
        if not isinstance(en, dict):
            return ["counted here, but English is a plain text"]
        found = plural_problems(code, en, value)
        if found:
            return found
        english = en.get("other", "")
        for name, text in variants(value):
            found += [f"[{name}] {p}" for p in problems(key, english, text)]
        return found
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
            if plain:
                print(k)
            else:
                shown = json.dumps(v, ensure_ascii=False) if isinstance(v, dict) else v
                print(k + "\t" + shown.replace("\n", "\\n"))


def cmd_apply(code, path):
    new = read_translations(path)
    en, doc = load("en"), load(code)
    changed = 0
    for k, v in new.items():
        if k not in doc:
            print(f"skipped (not in {code}.json): {k}", file=sys.stderr)
            continue
        for p in problems(k, en.get(k, ""), v, code):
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
        english = en.get(k, "")
        found = plural_problems(code, english, v) if code == "en" and isinstance(v, dict) else \
            problems(k, english, v, code)
        for p in found:
            print(f"{code} {k}: {p}")
            bad += 1
    # A text English counts must be counted here too, also where this file lacks it.
    for k, v in en.items():
        if isinstance(v, dict) and k not in doc:
            print(f"{code} {k}: missing; English counts this text")
            bad += 1
    return 1 if bad else 0


def main(argv):
    if "--dir" in argv:
        at = argv.index("--dir")
        if at + 1 >= len(argv):
            print(__doc__)
            return 2
        set_locales(argv[at + 1])
        argv = argv[:at] + argv[at + 2:]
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
