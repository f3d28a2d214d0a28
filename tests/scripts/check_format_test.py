#!/usr/bin/env python3
"""Runs scripts/check-format --tree over a small git tree: a formatted file
and an exempt unformatted one pass, an unformatted file that is not exempt
fails with its name, and an exempt file that became formatted is reported
for the list to drop. Many files share one clang-format process, so a file
it cannot answer for (tracked, gone from the disk) is judged on its own
while its neighbours still pass or fail by their own layout."""
import pathlib
import shutil
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
FORMATTED = "int Add(int a, int b) { return a + b; }\n"
UNFORMATTED = "int  Add( int a,int b ){return a+b;}\n"


class CheckFormatTreeTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("clang-format-16") is None:
            self.skipTest("clang-format-16 is not installed")
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)
        (self.root / "scripts").mkdir()
        shutil.copy(SOURCE / "scripts" / "check-format", self.root / "scripts" / "check-format")
        shutil.copy(SOURCE / ".clang-format", self.root / ".clang-format")
        subprocess.run(["git", "init", "-q", str(self.root)], check=True)

    def tearDown(self):
        self.dir.cleanup()

    def check(self, files, exempt):
        for name, text in files.items():
            (self.root / name).write_text(text)
        (self.root / "scripts" / "check-format.exempt").write_text("".join(f"{name}\n" for name in exempt))
        subprocess.run(["git", "-C", str(self.root), "add", "-A"], check=True)
        return subprocess.run(["bash", str(self.root / "scripts" / "check-format"), "--tree"],
                              capture_output=True, text=True)

    def test_cases(self):
        cases = [
            ("formatted, and exempt unformatted", {"a.cc": FORMATTED, "old.cc": UNFORMATTED}, ["old.cc"], 0, "", ""),
            ("unformatted, not exempt", {"a.cc": FORMATTED, "new.h": UNFORMATTED}, [], 1, "new.h", ""),
            ("exempt but formatted now", {"a.cc": FORMATTED, "old.cc": FORMATTED}, ["old.cc"], 0, "",
             "drop from scripts/check-format.exempt: old.cc"),
        ]
        for name, files, exempt, code, in_stderr, in_stdout in cases:
            with self.subTest(name):
                for stale in [*self.root.glob("*.cc"), *self.root.glob("*.h")]:
                    stale.unlink()
                result = self.check(files, exempt)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn(in_stderr, result.stderr)
                self.assertIn(in_stdout, result.stdout)

    def test_a_file_clang_format_cannot_read_fails_alone(self):
        files = {"a.cc": FORMATTED, "b.cc": FORMATTED, "gone.cc": FORMATTED, "old.cc": UNFORMATTED}
        for name, text in files.items():
            (self.root / name).write_text(text)
        (self.root / "scripts" / "check-format.exempt").write_text("old.cc\n")
        subprocess.run(["git", "-C", str(self.root), "add", "-A"], check=True)
        (self.root / "gone.cc").unlink()
        result = subprocess.run(["bash", str(self.root / "scripts" / "check-format"), "--tree"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("not in clang-format's layout: gone.cc", result.stderr)
        self.assertNotIn("a.cc", result.stderr)
        self.assertNotIn("old.cc", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
