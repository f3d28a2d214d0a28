#!/usr/bin/env python3
"""Runs scripts/check-includes over small planted trees: inside recording/ a
file may include its own floor and those below it, an include back up fails,
and a sub-folder the order does not name fails."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes"


def run_in(root):
    # The script checks the tree it stands in.
    (root / "scripts").mkdir(parents=True, exist_ok=True)
    shutil.copy(SCRIPT, root / "scripts" / "check-includes")
    return subprocess.run([sys.executable, str(root / "scripts" / "check-includes")], capture_output=True, text=True)


def write(root, path, *includes):
    file = root / path
    file.parent.mkdir(parents=True, exist_ok=True)
    file.write_text("".join(f'#include "{include}"\n' for include in includes))


class CheckIncludesTest(unittest.TestCase):
    def test_the_real_tree_passes(self):
        result = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_recordings_floors_stand_in_order(self):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            write(root, "recording/canonical/route.h")
            write(root, "recording/redaction/capture.h", "recording/canonical/route.h")
            write(root, "recording/recorder.h", "recording/redaction/capture.h")
            write(root, "recording/grok_bot/watcher.cc", "recording/recorder.h")
            write(root, "recording/housekeeping/work.cc", "recording/recorder.h", "recording/grok_bot/watcher.h")
            result = run_in(root)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_an_include_back_up_or_an_unnamed_sub_folder_fails(self):
        cases = {
            "recording/scan.h": ("recording/housekeeping/context.h",
                                 "a folder above its own (recording/housekeeping > recording)"),
            "recording/redaction/held.h": ("recording/recorder_log.h",
                                           "a folder above its own (recording > recording/redaction)"),
            "recording/subagents/loop.h": ("recording/recorder_log.h", "its folder is not in the order"),
        }
        for path, (include, failure) in cases.items():
            with self.subTest(path), tempfile.TemporaryDirectory() as scratch:
                root = pathlib.Path(scratch)
                write(root, "recording/recorder_log.h")
                write(root, "recording/housekeeping/context.h")
                write(root, path, include)
                result = run_in(root)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{path}: ", result.stdout)
                self.assertIn(failure, result.stdout)


if __name__ == "__main__":
    unittest.main()
