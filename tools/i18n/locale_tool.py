#!/usr/bin/env python3
"""Helpers for the locale files in src/i18n/locales.

  locale_tool.py same <code> [--plain]   list the keys whose value is identical to English
                                         (TSV: key, value; --plain: keys only)
  locale_tool.py apply <code> <file>     write the translations of <file> into <code>.json
  locale_tool.py check <code>            placeholders, line breaks and leading symbols
                                         against English, and the plural variants of
                                         every counted text
  locale_tool.py literals [<file>...]    English written by the code: string literals with
                                         words that reach a widget text (also through a
                                         widget's constructor, a menu action, header labels,
                                         setData with the display role or a variable shown
                                         by name), a file dialog's filter, a page log or a
                                         worker's log line without the translator, and a
                                         number glued to an English unit letter ("3h 12m")
                                         outside a log line (default: every .cpp under
                                         src/gui and src/app); exit 1 when one is found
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


# ---------------------------------------------------------------------------- literals

# Calls whose text arguments the user reads: widget texts, choices, file dialogs, page logs
# and the log lines the workers send to their pages. For a call that also takes data, the
# index of the shown argument.
SHOWN_CALLS = {
    "setText": None, "setSuffix": None, "setPrefix": None, "setPlaceholderText": None, "setToolTip": None,
    "setWindowTitle": None, "setSpecialValueText": None, "setLabelText": None, "setStatusTip": None,
    "setTitle": None, "setHtml": None, "setPlainText": None, "showMessage": None, "setNameFilter": None,
    "setNameFilters": None, "getOpenFileName": None, "getOpenFileNames": None, "getSaveFileName": None,
    "getExistingDirectory": None, "information": None, "warning": None, "critical": None, "question": None,
    "addItem": 0, "addItems": None, "insertItem": 1, "setItemText": 1, "addTab": 1, "setTabText": 1,
    "_log": None, "_report": None, "append_page_log_line": 1, "_send": 1,
    "addAction": None, "setHorizontalHeaderLabels": None, "setVerticalHeaderLabels": None, "setHeaderLabels": None,
    "setHeaderLabel": None, "addRow": 0, "setWhatsThis": None,
}
# Widgets and items whose constructor takes the text they show (`new QLabel("…")`).
SHOWN_CONSTRUCTORS = {"QLabel", "QPushButton", "QCheckBox", "QRadioButton", "QGroupBox", "QToolButton", "QAction",
                      "QMenu", "QTableWidgetItem", "QListWidgetItem", "QTreeWidgetItem", "QStandardItem",
                      "QCommandLinkButton"}
NEW_WIDGET = re.compile(r"\bnew\s+(Q[A-Za-z]+)\s*\(")
# setData shows its value when the role is the display or tool-tip role.
SHOWN_ROLES = re.compile(r"\bQt::(?:DisplayRole|ToolTipRole|EditRole)\b")
# A variable given a text, shown later by name (`const QString hint = "…"; setText(hint)`).
TEXT_VARIABLE = re.compile(r"(?<![\w.>:])(?:const\s+)?(?:QString|auto|std::string|char\s*\*|char\s+const\s*\*)\s*[&*]?\s*"
                           r"([A-Za-z_]\w*)\s*=(?!=)\s*((?:QStringLiteral|QString|QLatin1String|std::string|u8|\")[^;]*);")
# A number joined to an English unit letter ("3h 12m", "59s"): a number-making call glued
# to a unit literal, or a printf/fmt pattern with the unit written after its field.
UNIT = r"(?:ms|min|s|m|h|d)"
NUMBER_THEN_UNIT = re.compile(r"\b(?:to_string|fixed_point|fixed|number)\s*\([^;]*?\)\s*\+\s*\"(" + UNIT + r"(?: [^\"]*)?)\"")
FIELD_THEN_UNIT = re.compile(r"(?:%l{0,2}[dui]|\{[^{}\"]*\})" + UNIT + r"\b")
# The logger's calls: their lines stay English.
LOG_CALLS = {"trace", "debug", "info", "warn", "warning", "error", "critical"}
# Calls that make a text from their literal arguments (the literal reaches the caller).
TEXT_MAKERS = {"QStringLiteral", "QLatin1String", "QString", "fromUtf8", "fromLatin1", "fromStdString", "format",
               "q", "qs", "qtext", "string", "QStringList"}
# Calls that translate (a literal in them is a key or a value).
TRANSLATORS = {"_t", "t", "tr", "translate", "tr_message", "render_text", "_shown", "log_text"}
# Words that are names, the same in every language.
NAME_WORDS = {"Corvan", "Uploader", "OpenVPN", "WireGuard", "BBCode", "HTML", "POST", "PUT", "GET", "NZB", "PAR2",
              "RSS", "FTP", "SFTP", "NNTP", "SSL", "TLS", "STARTTLS", "Newznab", "URL", "API", "yEnc", "KB", "MB", "GB"}
STRING = re.compile(r'(?:u8|L|u|U)?"((?:[^"\\\n]|\\.)*)"')
CHAR = re.compile(r"'(?:[^'\\\n]|\\.)*'")
CALL = re.compile(r"(?<![\w])([A-Za-z_]\w*)\s*\(")


def _code_only(src):
    """`src` with comments blanked (line numbers kept)."""
    out, i, n = [], 0, len(src)
    while i < n:
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", src[i:j]))
            i = j
        else:
            m = (STRING.match(src, i) if src[i] in 'uLU8"' else None) or (CHAR.match(src, i) if src[i] == "'" else None)
            if m and m.start() == i and (src[i] in "\"'" or m.group(0)[-1] in "\"'"):
                out.append(m.group(0))
                i = m.end()
            else:
                out.append(src[i])
                i += 1
    return "".join(out)


def _code_chars(text, start=0):
    """(index, character) of `text` from `start`, each string literal skipped whole."""
    j = start
    while j < len(text):
        if text[j] == '"':
            m = STRING.match(text, j)
            if m:
                j = m.end()
                continue
        yield j, text[j]
        j += 1


def _close(code, i):
    """The index after the bracket that closes the one at code[i]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for j, c in _code_chars(code, i):
        if c in pairs:
            stack.append(pairs[c])
        elif stack and c == stack[-1]:
            stack.pop()
            if not stack:
                return j + 1
    return len(code)


def _top_args(text):
    """`text` split at its top-level commas."""
    args, depth, start = [], 0, 0
    for j, c in _code_chars(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:j])
            start = j + 1
    args.append(text[start:])
    return args


def _reaching_literals(arg):
    """The string literals of `arg` that become part of its text: not inside a call that
    translates or that makes something else of them (a lookup, a property)."""
    found, j = [], 0
    while j < len(arg):
        m = CALL.match(arg, j)
        if m and (j == 0 or not (arg[j - 1].isalnum() or arg[j - 1] == "_")):
            name = m.group(1)
            end = _close(arg, m.end() - 1)
            if name in TEXT_MAKERS:
                found += _reaching_literals(arg[m.end():end - 1])
            j = end
            continue
        if arg[j] == "[":
            j = _close(arg, j)
            continue
        if arg[j] == '"':
            s = STRING.match(arg, j)
            if s:
                found.append(s.group(1))
                j = s.end()
                continue
        j += 1
    return found


def _is_words(text):
    """True when `text` holds a word the user would read as English."""
    if text.startswith("__KEY__"):
        return False
    # A name made of parts ("upload_na", "corvan-uploads"): an id or an example, not prose.
    if re.fullmatch(r"[a-z0-9]*(?:[_-][a-z0-9]+)+", text):
        return False
    bare = re.sub(r"\{[^{}]*\}|%\d|\\[nt]|\\U[0-9A-Fa-f]{8}|\\u[0-9A-Fa-f]{4}|\\x[0-9A-Fa-f]+", " ", text)
    # An address, a host, a path or a pattern given as an example.
    if re.fullmatch(r"\s*[\w.+\-/:@~?&=%*;()]*[./@:*][\w.+\-/:@~?&=%*;()]*\s*", bare) and not re.search(r"\s\w", bare.strip()):
        if re.search(r"[./@]", bare) or "*" in bare:
            return False
    words = re.findall(r"[^\W\d_](?:[\w'-]*[^\W_])?", bare)
    return any(len(w) >= 2 and w not in NAME_WORDS for w in words)


def _enclosing_call(code, at):
    """The name of the innermost call whose brackets hold code[at] (None: none)."""
    depth = 0
    for j in range(at - 1, -1, -1):
        c = code[j]
        if c == ")":
            depth += 1
        elif c == "(":
            if depth == 0:
                m = re.search(r"([A-Za-z_]\w*)\s*$", code[:j])
                return m.group(1) if m else None
            depth -= 1
        elif c == ";" or c == "{" or c == "}":
            return None
    return None


def literal_findings(path):
    with open(path, encoding="utf-8") as f:
        code = _code_only(f.read())
    found = []

    def line_of(at):
        return code.count("\n", 0, at) + 1

    variables = {}
    for m in TEXT_VARIABLE.finditer(code):
        texts = [t for t in _reaching_literals(m.group(2)) if _is_words(t)]
        if texts:
            variables.setdefault(m.group(1), []).extend(texts)

    def report(at, name, args):
        for arg in args:
            texts = _reaching_literals(arg)
            if arg.strip() in variables:
                texts = texts + variables[arg.strip()]
            for text in texts:
                if _is_words(text):
                    found.append((line_of(at), name, text))

    for m in CALL.finditer(code):
        name = m.group(1)
        if name not in SHOWN_CALLS and name != "setData":
            continue
        # The message boxes' names are also the loggers' levels.
        if name in ("information", "warning", "critical", "question") and not code[:m.start()].endswith("QMessageBox::"):
            continue
        end = _close(code, m.end() - 1)
        args = _top_args(code[m.end():end - 1])
        if name == "setData":
            if not any(SHOWN_ROLES.search(a) for a in args):
                continue
            report(m.start(), name, [a for a in args if not SHOWN_ROLES.search(a)])
            continue
        index = SHOWN_CALLS[name]
        report(m.start(), name, args if index is None else args[index:index + 1])
    for m in NEW_WIDGET.finditer(code):
        if m.group(1) not in SHOWN_CONSTRUCTORS:
            continue
        end = _close(code, m.end() - 1)
        report(m.start(), "new " + m.group(1), _top_args(code[m.end():end - 1]))
    for m in NUMBER_THEN_UNIT.finditer(code):
        if _enclosing_call(code, m.start()) not in LOG_CALLS:
            found.append((line_of(m.start()), "unit", m.group(1)))
    for m in STRING.finditer(code):
        if FIELD_THEN_UNIT.search(m.group(1)) and _enclosing_call(code, m.start()) not in LOG_CALLS:
            found.append((line_of(m.start()), "unit", m.group(1)))
    return found


def cmd_literals(files):
    if not files:
        for base in ("src/gui", "src/app"):
            for folder, _, names in os.walk(os.path.join(ROOT, base)):
                files += [os.path.join(folder, n) for n in sorted(names) if n.endswith(".cpp")]
    bad = 0
    for path in sorted(files):
        for line, call, text in literal_findings(path):
            print(f"{os.path.relpath(path, ROOT)}:{line}: {call}: \"{text}\" shows English; use the translator")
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
    elif argv and argv[0] == "literals":
        return cmd_literals(argv[1:])
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
