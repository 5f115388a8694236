#!/usr/bin/env python3
"""scripts/check-naming on a small tree of its own (the checker, .clang-tidy, one source
and one header, a compile database): what passed is known to the next run, a copy of the
tree elsewhere included; a change to an included header is checked again; a failure is
never remembered."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent

GOOD = "#include \"src/names.hpp\"\nint add_one(int value) { return value + 1; }\n"
HEADER = "#pragma once\nint add_one(int value);\n"


@unittest.skipUnless(shutil.which("clang-tidy-22") and shutil.which("clang++-22"), "clang-tidy-22 is needed")
class CheckNaming(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="check-naming-"))
        self.addCleanup(shutil.rmtree, self.scratch)
        self.cache = self.scratch / "cache"

    def tree(self, name, source=GOOD, header=HEADER):
        top = self.scratch / name
        (top / "scripts").mkdir(parents=True)
        (top / "src").mkdir()
        (top / "build").mkdir()
        shutil.copy(ROOT / "scripts/check-naming", top / "scripts/check-naming")
        shutil.copy(ROOT / ".clang-tidy", top / ".clang-tidy")
        (top / "src/names.cpp").write_text(source)
        (top / "src/names.hpp").write_text(header)
        entry = {"directory": str(top / "build"), "file": str(top / "src/names.cpp"),
                 "command": f"/usr/bin/c++ -std=c++20 -I{top} -o names.o -c {top / 'src/names.cpp'}"}
        (top / "build/compile_commands.json").write_text(json.dumps([entry]))
        return top

    def check(self, top, *files):
        env = dict(os.environ, TARVION_NAMING_CACHE=str(self.cache))
        done = subprocess.run([str(top / "scripts/check-naming"), str(top / "build"), "1", *(files or ["src/names.cpp"])],
                              cwd=top, env=env, capture_output=True, text=True, check=False)
        return done.returncode, done.stdout + done.stderr

    def test_what_passed_is_known_here_and_in_a_copy_elsewhere(self):
        first = self.tree("one")
        self.assertEqual(self.check(first), (0, "naming: 1 sources in 1 translation units, 0 known from an earlier run, 0 failed\n"))
        self.assertEqual(self.check(first)[1], "naming: 1 sources in 1 translation units, 1 known from an earlier run, 0 failed\n")
        copy = self.tree("two")
        self.assertEqual(self.check(copy)[1], "naming: 1 sources in 1 translation units, 1 known from an earlier run, 0 failed\n")

    def test_a_changed_header_is_checked_again(self):
        top = self.tree("one")
        self.assertEqual(self.check(top)[0], 0)
        (top / "src/names.hpp").write_text(HEADER + "int AddTwo(int value);\n")
        status, out = self.check(top)
        self.assertEqual(status, 1, out)
        self.assertIn("AddTwo", out)

    def test_a_failure_is_never_remembered(self):
        top = self.tree("one", source=GOOD + "int AddTwo(int value) { return value + 2; }\n")
        for _ in range(2):
            status, out = self.check(top)
            self.assertEqual(status, 1, out)
            self.assertIn("naming: 1 sources in 1 translation units, 0 known from an earlier run, 1 failed", out)

    def test_files_of_a_grouped_program_are_checked_through_it_once(self):
        top = self.tree("one")
        (top / "tests").mkdir()
        (top / "tests/a_test.cpp").write_text("int from_a() { return 1; }\n")
        (top / "tests/b_test.cpp").write_text("int FromB() { return 2; }\n")
        group = top / "build/group.cpp"
        group.write_text('namespace tests_a_test {\n#include "tests/a_test.cpp"\n}\n'
                         'namespace tests_b_test {\n#include "tests/b_test.cpp"\n}\n')
        entries = json.loads((top / "build/compile_commands.json").read_text())
        entries.append({"directory": str(top / "build"), "file": str(group),
                        "command": f"/usr/bin/c++ -std=c++20 -I{top} -o group.o -c {group}"})
        # Compiled alone too, as a benchmark is beside its naming unit: still checked there.
        alone = top / "tests/a_test.cpp"
        entries.append({"directory": str(top / "build"), "file": str(alone),
                        "command": f"/usr/bin/c++ -std=c++20 -I{top} -o a.o -c {alone}"})
        (top / "build/compile_commands.json").write_text(json.dumps(entries))
        status, out = self.check(top, "src/names.cpp", "tests/a_test.cpp", "tests/b_test.cpp")
        self.assertEqual(status, 1, out)
        self.assertIn("FromB", out)
        self.assertIn("naming: 3 sources in 2 translation units, 0 known from an earlier run, 1 failed", out)


if __name__ == "__main__":
    unittest.main()
