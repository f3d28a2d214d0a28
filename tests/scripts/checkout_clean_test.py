#!/usr/bin/env python3
"""The scripts leave a checkout as they found it, and run as the README and
the docs write them.

The check scripts run in a committed copy of scripts/ with
PYTHONDONTWRITEBYTECODE unset, as a person's shell has it, and `git status`
must stay empty: a script that loads another through Python's import
machinery would leave scripts/__pycache__ there (CI's shell sets the
variable, so CI alone never sees it)."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPTS = REPO / "scripts"
# Each check with the arguments that make it read the copy only.
CHECKS = {
    "check-includes": [],
    "check-primitives": ["--root", "."],
    "check-vendor-branches": ["--root", "."],
    "check-log-ids": [],
}
# What the vendor check reads its vendors from.
FACTS = "core/contracts/vendor_facts.h"
# Where the scripts are written out for a person to run.
DOCUMENTS = ["README.md", ".ci/run"]
DOCUMENT_FOLDERS = ["docs", "scripts"]
INVOCATION = re.compile(r"\b(bash|sh|python3|python)\s+(?:\S*/)?scripts/([A-Za-z0-9_.-]+)")


def git(cwd, *args):
    return subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=cwd, check=True,
                          capture_output=True, text=True).stdout


def language(script):
    first = script.read_text(errors="replace").split("\n", 1)[0]
    if not first.startswith("#!"):
        return None
    return "python" if "python" in first else "shell" if re.search(r"\b(ba)?sh\b", first) else None


class CheckoutCleanTest(unittest.TestCase):
    def test_the_check_scripts_leave_no_byte_code_in_the_checkout(self):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            shutil.copytree(SCRIPTS, root / "scripts")
            (root / FACTS).parent.mkdir(parents=True)
            shutil.copy(REPO / FACTS, root / FACTS)
            git(root, "init", "-q")
            git(root, "add", "-A")
            git(root, "commit", "-q", "-m", "copy")
            env = {key: value for key, value in os.environ.items() if key != "PYTHONDONTWRITEBYTECODE"}
            for name, args in CHECKS.items():
                with self.subTest(script=name):
                    run = subprocess.run(["python3", str(root / "scripts" / name), *args], cwd=root, env=env,
                                         capture_output=True, text=True)
                    self.assertNotIn("Traceback", run.stderr, run.stderr)
                    self.assertEqual(git(root, "status", "--porcelain", "--untracked-files=all"), "")

    def test_a_script_that_imports_another_writes_no_byte_code(self):
        for script in sorted(SCRIPTS.iterdir()):
            if not script.is_file():
                continue
            text = script.read_text(errors="replace")
            imports = re.search(r"sys\.path\.insert|SourceFileLoader|spec_from_file_location", text)
            if not imports:
                continue
            with self.subTest(script=script.name):
                guard = text.find("sys.dont_write_bytecode = True")
                self.assertNotEqual(guard, -1, f"{script.name} imports a local module and may write byte code")
                loads = [m.start() for m in re.finditer(r"^\s*(from \S+ import|import \S+)|exec_module", text,
                                                        re.MULTILINE) if m.start() > imports.start()]
                self.assertTrue(all(guard < at for at in loads), f"{script.name} imports before it forbids byte code")

    def test_every_written_invocation_names_the_scripts_own_language(self):
        documents = [REPO / d for d in DOCUMENTS]
        for folder in DOCUMENT_FOLDERS:
            documents += [p for p in sorted((REPO / folder).rglob("*")) if p.is_file()]
        seen = 0
        for document in documents:
            for number, line in enumerate(document.read_text(errors="replace").splitlines(), 1):
                for match in INVOCATION.finditer(line):
                    interpreter, name = match.groups()
                    script = SCRIPTS / name
                    if not script.is_file():
                        continue
                    seen += 1
                    wanted = "python" if interpreter.startswith("python") else "shell"
                    with self.subTest(where=f"{document.relative_to(REPO)}:{number}", script=name):
                        self.assertEqual(language(script), wanted, line.strip())
        self.assertGreater(seen, 0)


if __name__ == "__main__":
    unittest.main()
