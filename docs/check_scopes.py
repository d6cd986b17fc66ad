"""Checks the scopes Doxygen needs documented before it reports what is undocumented in them.

Doxygen reports an undocumented function, class, constant or macro only inside a documented
scope: the members of an undocumented namespace, and the macros of a header without a
`@file` comment, are left out of the reference without a word. This check closes that gap
for the docs target:

- every header has a `@file` comment;
- every namespace is documented in exactly one place: a `///` comment (or the end of a
  `/** ... */` block) stands directly before one of its `namespace` lines. Namespaces
  matching one of the --exclude patterns (Doxygen's EXCLUDE_SYMBOLS), and those nested in
  them, are internal.

    python3 check_scopes.py [--exclude PATTERN]... [--skip PATH]... PATH...

PATH is a header or a folder (searched recursively for *.hpp and *.h). Prints one
`file:line: error: ...` line per problem and exits 1 when there is one, 0 otherwise.
"""

import argparse
import fnmatch
import os
import re
import sys

NAMESPACE = re.compile(r"\bnamespace\s+([A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)\s*\{")
DOC_BEFORE = re.compile(r"^\s*(///|//!)|\*/\s*$")
FILE_COMMAND = re.compile(r"^\s*(///|//!|/\*\*|/\*!|\*)?\s*[@\\]file\b")


def headers(paths, skipped):
    skipped = {os.path.abspath(p) for p in skipped}
    found = []
    for path in paths:
        path = os.path.abspath(path)
        if any(path == s or path.startswith(s + os.sep) for s in skipped):
            continue
        if os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs[:] = sorted(d for d in dirs if os.path.join(root, d) not in skipped)
                for name in sorted(files):
                    full = os.path.join(root, name)
                    if name.endswith((".hpp", ".h")) and full not in skipped:
                        found.append(full)
        elif os.path.isfile(path):
            found.append(path)
    return found


def code_of(line, in_block):
    """The line without comments and literals, and whether a block comment is still open."""
    out = []
    i = 0
    while i < len(line):
        if in_block:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i = end + 2
            in_block = False
        elif line.startswith("//", i):
            break
        elif line.startswith("/*", i):
            in_block = True
            i += 2
        elif line[i] in "\"'":
            quote = line[i]
            i += 1
            while i < len(line) and line[i] != quote:
                i += 2 if line[i] == "\\" else 1
            i += 1
        else:
            out.append(line[i])
            i += 1
    return "".join(out), in_block


def namespaces_of(path):
    """Yields (qualified name, line number, documented) for every namespace line."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    stack = []  # (qualified name, brace depth inside it)
    depth = 0
    in_block = False
    for number, line in enumerate(lines, 1):
        code, in_block = code_of(line, in_block)
        if code.lstrip().startswith("#"):
            continue
        pos = 0
        while pos < len(code):
            m = NAMESPACE.search(code, pos)
            brace = code.find("{", pos)
            close = code.find("}", pos)
            events = [(p, kind) for p, kind in ((m.start() if m else -1, "ns"),
                                                (brace, "open"), (close, "close")) if p >= 0]
            if not events:
                break
            start, kind = min(events)
            if kind == "ns":
                name = re.sub(r"\s+", "", m.group(1))
                outer = stack[-1][0] + "::" if stack else ""
                previous = lines[number - 2] if number > 1 else ""
                depth += 1
                stack.append((outer + name, depth))
                yield outer + name, number, bool(DOC_BEFORE.search(previous))
                pos = m.end()
            elif kind == "open":
                depth += 1
                pos = start + 1
            else:
                if stack and stack[-1][1] == depth:
                    stack.pop()
                depth -= 1
                pos = start + 1


def excluded(name, patterns):
    parts = name.split("::")
    for k in range(1, len(parts) + 1):
        prefix = "::".join(parts[:k])
        for pattern in patterns:
            if fnmatch.fnmatchcase(prefix, pattern) or fnmatch.fnmatchcase(parts[k - 1], pattern):
                return True
    return False


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exclude", action="append", default=[], metavar="PATTERN")
    parser.add_argument("--skip", action="append", default=[], metavar="PATH")
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args(argv)

    problems = 0
    seen = {}  # name -> [(path, line, documented)]
    for path in headers(args.paths, args.skip):
        with open(path, encoding="utf-8") as f:
            if not any(FILE_COMMAND.match(line) for line in f):
                print(f"{path}:1: error: the header has no @file comment, so Doxygen leaves its "
                      "macros out without a warning: open it with /// @file and /// @brief")
                problems += 1
        for name, line, documented in namespaces_of(path):
            if not excluded(name, args.exclude):
                seen.setdefault(name, []).append((path, line, documented))

    for name in sorted(seen):
        places = seen[name]
        docs = [p for p in places if p[2]]
        if not docs:
            path, line, _ = places[0]
            print(f"{path}:{line}: error: namespace {name} is not documented: give one of its "
                  "namespace lines a /// @brief comment, or Doxygen leaves its members out "
                  "without a warning")
            problems += 1
        elif len(docs) > 1:
            where = ", ".join(f"{os.path.basename(p)}:{l}" for p, l, _ in docs)
            path, line, _ = docs[1]
            print(f"{path}:{line}: error: namespace {name} is documented in {len(docs)} places "
                  f"({where}); document it in one place only")
            problems += 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
