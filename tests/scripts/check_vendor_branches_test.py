#!/usr/bin/env python3
"""Plants a vendor comparison of each spelling in a temporary tree and
requires scripts/check-vendor-branches to catch it in shared code, to leave
the vendors' own folders and files and the vendor tables alone, and to
ignore comments, strings and tables keyed by vendor id."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "check-vendor-branches"
FACTS = "core/contracts/vendor_facts.h"

# rule name -> (path, a line that branches on the vendor)
PLANTED = {
    "vendor id compared": ("daemon/host/launch.cc", 'if (vendor == "codex") return;'),
    "vendor id compared (left)": ("recording/drain.cc", 'const bool cursor = "cursor" != batch.vendor;'),
    "vendor id compared ignoring case": ("daemon/vendors/rules.h",
                                         'if (!EqualsIgnoreAsciiCase(vendor, "codex")) return agent;'),
    "enumeration compared": ("core/accounts/refresh.cc", "if (vendor == HarnessId::kCodex) {"),
    "enumeration compared (left)": ("daemon/acp/runtime/gate.cc",
                                    "return HarnessId::kKiro == harness || harness == other;"),
    "enumeration compared (named)": ("daemon/acp/runtime/homes.cc",
                                     "if (vendor == HarnessNames::VendorId(HarnessId::kKiro)) return &home;"),
    "enumeration case": ("eval/score.cc", "switch (id) {\n  case HarnessId::kClaude: return 1;\n}"),
    "constant holding a vendor id": ("daemon/host/unattended.cc", 'constexpr std::string_view kCodex = "codex";'),
    "constant holding a vendor id (array)": ("core/contracts/records.h",
                                             'inline constexpr char kAckedVendor[] = "mistral-vibe";'),
    "descriptor identity": ("daemon/host/factories.cc", "if (&descriptor == &AcpVendorDescriptors::Kiro()) {"),
    "descriptor identity (left)": ("daemon/host/models.cc",
                                   "if (&AcpVendorDescriptors::MistralVibe() != descriptor) return;"),
    "vendor object identity": ("daemon/acp/runtime/command_line.cc", "if (home == &ReviewerHome::OpenCode()) {"),
    "vendor object identity (left)": ("daemon/runtimes/homes.cc",
                                      "return &drav::ReviewerHome::Kiro() != &home;"),
}

# The vendors' own places, the tables, and text that only looks like a branch.
HARMLESS = {
    "daemon/vendors/codex/launch/policy.cc": 'if (vendor == "codex") return;',
    "core/harness/vendor_tables/homes.cc": "if (vendor == HarnessId::kClaude) return Claude();",
    "daemon/acp/vendor_tables/table.cc": "case HarnessId::kCursor: return Cursor();",
    "recording/cursor_rewrite_guard.cc": 'constexpr std::string_view kVendor = "cursor";',
    "transcripts/grok_bot/lines.cc": 'if (vendor == "grok") return;',
    "daemon/host/notes.cc": '// vendor == "codex" and HarnessId::kCodex == id are spelled here only\n'
                            'const char* kText = "case HarnessId::kCodex: == &AcpVendorDescriptors::Kiro()";',
    "daemon/host/policies.cc": 'constexpr Row kRows[] = {{"codex", "codex-unattended-v1"}, {"cursor", "v4"}};',
    "daemon/host/lookup.cc": "if (id == row.harness) return row;\nif (HostedVendorTraits::Of(id).warns) warn();",
    "daemon/host/names.cc": 'if (vendor == "codex-like") return;\nconstexpr auto kMode = "piano";',
    "daemon/runtimes/members.cc": "const ReviewerHome* home = &ReviewerHome::Kiro();\n"
                                  "if (home == &ReviewerHome::Piano()) return;",
    "tests/daemon/host/launch_test.cc": 'EXPECT_EQ(vendor == "codex", true);',
}


def make_tree(root):
    facts = root / FACTS
    facts.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(REPO / FACTS, facts)


def write(root, path, text):
    file = root / path
    file.parent.mkdir(parents=True, exist_ok=True)
    file.write_text(text + "\n")


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True)


class CheckVendorBranchesTest(unittest.TestCase):
    def test_the_real_tree_passes(self):
        result = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_planted_comparison_is_caught_with_its_spelling(self):
        for name, (path, line) in PLANTED.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                make_tree(root)
                write(root, path, line)
                result = run(root)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(path + ":", result.stdout)
                self.assertIn(": " + name.split(" (")[0] + ":", result.stdout)

    def test_vendor_places_tables_and_look_alikes_pass(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            make_tree(root)
            for path, text in HARMLESS.items():
                write(root, path, text)
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stdout)

    def test_a_new_vendors_row_is_checked_without_a_change_to_the_check(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            make_tree(root)
            facts = root / FACTS
            text = facts.read_text()
            row = '{HarnessId::kMuse, "Muse", "muse",'
            self.assertIn(row, text)
            facts.write_text(text.replace(row, '{HarnessId::kZed, "Zed", "zed", "zed", "zed", "", ""},\n    ' + row))
            write(root, "daemon/host/zed.cc", 'if (vendor == "zed") return;')
            write(root, "daemon/vendors/zed/zed_launcher.cc", 'if (vendor == "zed") return;')
            result = run(root)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn("daemon/host/zed.cc:1:", result.stdout)
            self.assertNotIn("zed_launcher", result.stdout)


if __name__ == "__main__":
    unittest.main()
