#!/usr/bin/env python3
"""scripts/new-vendor-rows adds a thirteenth harness to a copy of the vendor
facts: the copy must still compile with every row the header itself asserts,
so that the files the script lists fail for their own tables, not for the
facts it wrote."""
import importlib.machinery
import importlib.util
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
FACTS = "core/contracts/vendor_facts.h"


def load_script():
    sys.dont_write_bytecode = True
    loader = importlib.machinery.SourceFileLoader("new_vendor_rows", str(REPO / "scripts" / "new-vendor-rows"))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class NewVendorRowsTest(unittest.TestCase):
    def test_the_added_harness_has_its_rows_and_the_facts_compile(self):
        script = load_script()
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for rel in (FACTS, "core/base/ascii_text.h"):
                (root / rel).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(REPO / rel, root / rel)
            script.add_harness(root / FACTS)
            text = (root / FACTS).read_text()
            self.assertIn("kHarnessCount = 13;", text)
            self.assertIn('{HarnessId::kZeta, "Zeta", "zeta"', text)
            self.assertIn("{.harness = HarnessId::kZeta}", text)
            unit = root / "unit.cc"
            unit.write_text(
                '#include "core/contracts/vendor_facts.h"\n'
                "static_assert(drav::kHarnessNameRows[12].vendor_id == \"zeta\");\n")
            compiler = shutil.which("clang++-16") or shutil.which("clang++")
            if compiler is None:
                self.skipTest("no clang++ on this machine")
            result = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", f"-I{root}", str(unit)],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
