#!/usr/bin/env python3
"""Plants a vendor comparison of each spelling in a temporary tree and
requires scripts/check-vendor-branches to catch it in shared code, to leave
the vendors' own folders and files and the vendor tables alone, and to
ignore comments, log texts, strings that are no vendor id and tables keyed
by vendor id, and the check writes no bytecode beside itself."""
import os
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
    "vendor id through a wrapper compared": ("daemon/orchestrator/resume/boot.cc",
                                             'if (entry.vendor != std::optional<std::string>("claude")) return;'),
    "vendor id through a wrapper compared (left)": ("recording/batch.cc",
                                                    'if (std::string_view{"codex"} == batch.vendor) return;'),
    "vendor id prefix": ("daemon/host/ids.cc", 'if (vendor.starts_with("codex")) return;'),
    "vendor id prefix (suffixed)": ("transcripts/keys.cc", 'if (EndsWith(id, "cursor-agent")) return;'),
    "list of vendor ids": ("daemon/acp/presets.cc", 'for (std::string_view v : {"cursor", "copilot"}) Add(v);'),
    "list of vendor ids (one line of several)": ("transcripts/projection.h",
                                                 'static constexpr std::string_view kKeys[] = {\n'
                                                 '    "claude",\n    "gemini", "mistral-vibe",\n};'),
    "vendor id written as a default": ("daemon/orchestrator/claim.cc", 'source.vendor = "claude";'),
    "vendor id written as a default (value_or)": ("recording/canonical/route.cc",
                                                  'const std::string key(vendor.value_or("claude"));'),
    "vendor id written as a default (member)": ("core/resume/session_end.h", 'std::string vendor{"muse"};'),
    "vendor id written as a default (designated)": ("daemon/host/runtimes.cc", 'Source source{.vendor = "muse",};'),
    "vendor id written as a default (returned)": ("daemon/steering/runtime.h",
                                                  'std::string Vendor() const override { return "claude"; }'),
    "vendor id written as a default (wrapped)": ("daemon/recording/drain.cc",
                                                 'return slash == npos ? std::string("claude") : rest;'),
    "vendor helper compared": ("daemon/acp/runtime/command_line.cc",
                               "if (IsVendorOf(descriptor, HarnessId::kGemini)) {"),
    "vendor enumerator compared": ("daemon/host/accounts.cc",
                                   "if (traits.account_layout == AccountLayout::kCodexHome) return codex_;"),
    "vendor enumerator compared (title runner)": ("core/harness/titles.cc",
                                                  "if (title_runner == TitleRunVendor::kPi) {"),
    "vendor enumerator compared (seam)": ("daemon/permissions/hooks.cc",
                                          "return rules->seam == HookPolicySeam::kCodex ? codex_ : claude_;"),
    "vendor enumerator compared (left)": ("daemon/host/runner.cc",
                                          "if (ExperimentalFeatures::kCodexAppServer == feature.id) return;"),
    "vendor enumerator compared (constant)": ("daemon/orchestrator/checks.cc",
                                              "if (policy != kClaudeUnattendedLauncherPolicy) {"),
    "vendor enumerator case": ("daemon/acp/descriptors.cc",
                               "switch (t) {\n  case AcpReviewFlowMcpTransport::kCopilotAdditionalConfig: return 1;\n}"),
    "vendor enumerator case (layout)": ("core/accounts/snapshots.cc",
                                        "switch (layout) {\n  case AccountLayout::kClaudeConfigDirectory: break;\n}"),
    "constant holding one vendor's fact": ("daemon/orchestrator/checks.h",
                                           "inline constexpr std::string_view kClaudeUnattendedLauncherPolicy =\n"
                                           "    LauncherPolicy(HarnessId::kClaude);"),
    "constant holding one vendor's fact (computed)": ("daemon/headless/catalogs.h",
                                                      "static constexpr std::string_view kAccountVendor = "
                                                      "AccountCatalogVendor();"),
    "constant holding one vendor's fact (enumerator)": ("eval/judge.cc",
                                                        "constexpr auto kJudge = HarnessId::kClaude;"),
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
    "daemon/acp/runtime/kiro/kiro_arguments.cc": "if (IsVendorOf(descriptor, HarnessId::kKiro)) return;\n"
                                                 'source.vendor = "kiro";',
    "daemon/host/comments.cc": '// starts_with("codex"), {"cursor", "copilot"}, source.vendor = "claude" and\n'
                               "// layout == AccountLayout::kCodexHome are spelled in a comment only\n"
                               "/* case TitleRunVendor::kPi: value_or(\"claude\") */",
    "daemon/host/log_texts.cc": 'LogInfo(kLog, "source.vendor = claude, layout == AccountLayout::kCodexHome");\n'
                                'Fail("case HookPolicySeam::kCodex: starts_with(codex)");',
    "daemon/host/words.cc": 'if (name.starts_with("codexy")) return;\nfor (auto w : {"pipe", "cursorless"}) Add(w);\n'
                            'mode = "piano";\nreturn "pi-hole";\nconst std::string key(name.value_or("none"));',
    "daemon/host/enumerators.cc": "if (kind == Token::kPipe) return;\ncase Mode::kCursorless: break;\n"
                                  "case HttpClientName::kGrokBotGateway: break;\nconstexpr int kPipeDepth = 4;\n"
                                  "if (IsReady(descriptor)) return;\nconst std::string vendor = row.vendor_id;",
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

    def test_it_leaves_no_bytecode_behind(self):
        with tempfile.TemporaryDirectory() as tmp:
            scripts = pathlib.Path(tmp) / "scripts"
            scripts.mkdir()
            for name in ("check-vendor-branches", "check-primitives"):
                shutil.copy(REPO / "scripts" / name, scripts / name)
            make_tree(pathlib.Path(tmp))
            environment = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
            result = subprocess.run([sys.executable, str(scripts / "check-vendor-branches"), "--root", tmp],
                                    capture_output=True, text=True, env=environment)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(sorted(p.name for p in scripts.iterdir()), ["check-primitives", "check-vendor-branches"])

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
