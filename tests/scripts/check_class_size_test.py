#!/usr/bin/env python3
"""Runs scripts/check-class-size over a small tree with real clang: a class
over the limit is reported wherever its header keeps it, and the text
prefilter passes over a header only when none of its classes could be that
large, whatever its free functions, comments and literals hold."""
import json
import pathlib
import shutil
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
COMPILER = "clang++-16"


def methods(count, prefix="M"):
    return "".join(f"  void {prefix}{i}();\n" for i in range(count))


def free_functions(count):
    return "".join(f"void Free{i}(int);\n" for i in range(count))


class CheckClassSizeTest(unittest.TestCase):
    def setUp(self):
        if shutil.which(COMPILER) is None:
            self.skipTest(f"{COMPILER} is not installed")
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)
        (self.root / "scripts").mkdir()
        shutil.copy(SOURCE / "scripts" / "check-class-size", self.root / "scripts" / "check-class-size")
        (self.root / "core").mkdir()
        build = self.root / "build" / "dev"
        build.mkdir(parents=True)
        command = f"{COMPILER} -std=c++20 -I{self.root} -o CMakeFiles/drav_daemon.dir/x.o -c x.cc"
        (build / "compile_commands.json").write_text(
            json.dumps([{"directory": str(build), "command": command, "file": "x.cc"}]))

    def tearDown(self):
        self.dir.cleanup()

    def run_check(self, headers):
        for name, text in headers.items():
            (self.root / "core" / name).write_text(f"#pragma once\nnamespace drav {{\n{text}}}\n")
        return subprocess.run(["python3", str(self.root / "scripts" / "check-class-size"), "-j", "2"],
                              cwd=self.root, capture_output=True, text=True)

    def test_a_class_over_the_limit_fails_the_check_wherever_its_header_puts_it(self):
        cases = {
            "plain": "class Big {\n public:\n" + methods(41) + "};\n",
            "nested, with bases, final and a template head":
                "template <class T, typename U = int>\nstruct Outer {\n  struct Big final : T {\n"
                + methods(41) + "  };\n};\n",
            "after braces in comments and strings":
                "// }}} class Fake {\ninline const char* kText = \"}{\";\n/* } */\nclass Big {\n"
                + methods(41) + "};\n",
            "a head the text reader does not know": "#define EXPORTED\nclass EXPORTED Big {\n" + methods(41) + "};\n",
        }
        for name, text in cases.items():
            with self.subTest(name):
                run = self.run_check({"big.h": text})
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn("declares 41 member functions (at most 40)", run.stderr)

    def test_a_header_whose_classes_are_all_small_is_not_parsed(self):
        run = self.run_check({
            "small.h": free_functions(30) + "class A {\n" + methods(20, "A") + "};\nstruct B {\n"
                       + methods(20, "B") + "};\nenum class E { kOne };\n",
            "forty.h": "class Forty {\n" + methods(40) + "};\n",
        })
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("(1 header(s), 1 parsed here", run.stdout)


if __name__ == "__main__":
    unittest.main()
