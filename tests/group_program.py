#!/usr/bin/env python3
"""Writes the source of a test program made of several test files.

    tests/group_program.py OUTPUT ROOT [--rename NAME]... FILE...

The program is one translation unit: the headers every FILE includes come first, once
each, then every FILE inside a namespace of its own (tests_<its name>), so that the
helpers, fixtures and `using` lines of one file, in its anonymous namespace or not, never
meet another's. The headers and templates the files share are then read and instantiated
once for all of them, which is most of a test file's compile time. A FILE must include
only headers (a .cpp it includes would land inside its namespace) and keep its code out of
the project's namespaces (tests/CMakeLists.txt builds such a file as a program of its own).
A --rename NAME is a name every FILE gives an entity of the same linkage (libFuzzer's
extern "C" entry point, which no namespace separates): inside FILE it is NAME_<its name>.
OUTPUT is rewritten only when its text changes.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"][^>"]+[>"])')


def main():
    out, root, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    renamed, files = [], []
    while rest:
        if rest[0] == "--rename" and len(rest) > 1:
            renamed.append(rest[1])
            rest = rest[2:]
        else:
            files.append(rest.pop(0))
    headers, seen, parts = [], set(), []
    for path in files:
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = INCLUDE.match(line)
                if m and m.group(1) not in seen:
                    seen.add(m.group(1))
                    headers.append(f"#include {m.group(1)}")
        name = os.path.splitext(os.path.basename(path))[0]
        part = f'namespace tests_{name} {{\n#include "{rel}"\n}}  // namespace tests_{name}\n'
        if renamed:
            part = ("".join(f"#define {r} {r}_{name}\n" for r in renamed) + part
                    + "".join(f"#undef {r}\n" for r in renamed))
        parts.append(part)
    text = ("// Written by tests/group_program.py: one test program of several test files.\n"
            + "\n".join(headers) + "\n\n" + "\n".join(parts))
    try:
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
