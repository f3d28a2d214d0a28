#!/usr/bin/env python3
"""Runs scripts/check-includes over small planted trees: inside recording/,
transcripts/ and eval/ a file may include its own floor and those below it,
an include back up fails (a vendor's folder into the tables that name every
vendor, the shared recorder into a vendor's folder, the secret patterns into
the redaction that holds them), and a sub-folder the order does not name
fails at any depth; a circle of units (a header and its .cc) fails unless
the list of circles names it, and a listed circle that is gone fails; each folder of core/ and daemon/ is one floor, which no other
folder may split, and inside it each sub-folder stands at its own place
(daemon/orchestrator's roads over its agent model, the orchestrator's owner
above them), an include back up fails, and a sub-folder the order does not
name fails."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes"


def run_in(root, order=None):
    # The script checks the tree it stands in; `order` replaces its own
    # order's text, as (old, new).
    (root / "scripts").mkdir(parents=True, exist_ok=True)
    text = SCRIPT.read_text()
    if order is not None:
        assert order[0] in text, order[0]
        text = text.replace(*order)
    (root / "scripts" / "check-includes").write_text(text)
    return subprocess.run([sys.executable, str(root / "scripts" / "check-includes")], capture_output=True, text=True)


def write(root, path, *includes):
    file = root / path
    file.parent.mkdir(parents=True, exist_ok=True)
    file.write_text("".join(f'#include "{include}"\n' for include in includes))


class CheckIncludesTest(unittest.TestCase):
    def test_the_real_tree_passes(self):
        result = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_floors_stand_in_order(self):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            write(root, "core/recording/hook_spool.h")
            write(root, "core/workspace/workspace_spool.cc", "core/recording/hook_spool.h")
            write(root, "transcripts/canonical_event.h", "core/workspace/workspace_spool.h")
            write(root, "transcripts/kiro/envelope.h", "transcripts/canonical_event.h")
            write(root, "transcripts/claude/user_messages.cc", "transcripts/kiro/envelope.h")
            write(root, "recording/titles.cc", "transcripts/claude/user_messages.h")
            write(root, "recording/canonical/route.h")
            write(root, "recording/redaction/capture.h", "recording/canonical/route.h")
            write(root, "recording/recorder.h", "recording/redaction/capture.h")
            write(root, "recording/codex/codex_scan.h", "recording/recorder.h")
            write(root, "recording/muse/muse_scan.h", "recording/recorder.h")
            write(root, "recording/vendor_tables/listers.cc", "recording/codex/codex_scan.h",
                  "recording/muse/muse_scan.h")
            write(root, "recording/grok_bot/watcher.cc", "recording/recorder.h")
            write(root, "recording/housekeeping/work.cc", "recording/recorder.h", "recording/grok_bot/watcher.h")
            write(root, "daemon/orchestrator/agent_table.h", "recording/recorder.h")
            write(root, "daemon/orchestrator/stop/agent_run_end.h", "daemon/orchestrator/agent_table.h")
            write(root, "daemon/orchestrator/launch/launch_admission.h", "daemon/orchestrator/stop/agent_run_end.h")
            write(root, "daemon/orchestrator/resume/boot_resume.cc", "daemon/orchestrator/launch/launch_admission.h")
            write(root, "daemon/orchestrator/owner/agent_orchestrator.h", "daemon/orchestrator/resume/boot_resume.h")
            write(root, "daemon/host/composition.cc", "daemon/orchestrator/owner/agent_orchestrator.h")
            result = run_in(root)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_an_include_back_up_or_an_unnamed_sub_folder_fails(self):
        cases = {
            "recording/scan.h": ("recording/housekeeping/context.h",
                                 "a folder above its own (recording/housekeeping > recording)"),
            "recording/redaction/held.h": ("recording/recorder_log.h",
                                           "a folder above its own (recording > recording/redaction)"),
            "recording/subagents/loop.h": ("recording/recorder_log.h", "its folder is not in the order"),
            "recording/tool_calls.cc": ("recording/codex/codex_state.h",
                                        "a folder above its own (recording/codex > recording)"),
            "recording/codex/codex_scan.cc": ("recording/vendor_tables/listers.h",
                                              "a folder above its own (recording/vendor_tables > recording/codex)"),
            "recording/vendor_tables/listers.cc": ("recording/housekeeping/context.h",
                                                   "a folder above its own (recording/housekeeping > "
                                                   "recording/vendor_tables)"),
            "recording/redaction/patterns/url_patterns.h": ("recording/redaction/secret_patterns.h",
                                                            "a folder above its own (recording/redaction > "
                                                            "recording/redaction/patterns)"),
            "recording/redaction/patterns/words/secret_words.h": ("recording/redaction/patterns/engine.h",
                                                                  "its folder is not in the order"),
            "recording/codex/subagents/scan.cc": ("recording/recorder_log.h", "its folder is not in the order"),
            "recording/canonical/route.cc": ("eval/eval_contracts.h",
                                             "a folder above its own (eval > recording/canonical)"),
            "transcripts/claude/markup/envelopes.h": ("transcripts/canonical_event.h",
                                                      "its folder is not in the order"),
            "transcripts/canonical_event.cc": ("recording/recorder_log.h",
                                               "a folder above its own (recording > transcripts)"),
            "eval/eval_contracts.cc": ("daemon/eval/eval_runner.h", "a folder above its own (daemon/eval > eval)"),
            "eval/ledgers/ledger.cc": ("eval/eval_contracts.h", "its folder is not in the order"),
            "transcripts/user_messages.cc": ("transcripts/claude/claude_markup.h",
                                             "a folder above its own (transcripts/claude > transcripts)"),
            "transcripts/codex/codex_prelude.cc": ("transcripts/claude/claude_markup.h",
                                                   "a folder above its own (transcripts/claude > transcripts/codex)"),
            "transcripts/hermes/hermes_events.cc": ("transcripts/canonical_event.h",
                                                    "its folder is not in the order"),
            "core/repo/repo_keys.cc": ("core/workspace/workspace_git.h",
                                       "a folder above its own (core/workspace > core/repo)"),
            "core/queue/queue.h": ("core/base/error.h", "its folder is not in the order"),
            "core/harness/codex/codex_probe.cc": ("core/harness/vendor_tables/harness_members.h",
                                                  "a folder above its own (core/harness/vendor_tables > "
                                                  "core/harness/codex)"),
            "core/http/retry/retry_rules.h": ("core/base/error.h", "its folder is not in the order"),
            "daemon/orchestrator/stop/agent_run_end.cc": ("daemon/orchestrator/launch/launch_admission.h",
                                                          "a folder above its own (daemon/orchestrator/launch > "
                                                          "daemon/orchestrator/stop)"),
            "daemon/orchestrator/agent_table.cc": ("daemon/orchestrator/steering/agent_hooks.h",
                                                   "a folder above its own (daemon/orchestrator/steering > "
                                                   "daemon/orchestrator)"),
            "daemon/orchestrator/resume/boot_resume.cc": ("daemon/orchestrator/owner/agent_orchestrator.h",
                                                          "a folder above its own (daemon/orchestrator/owner > "
                                                          "daemon/orchestrator/resume)"),
            "daemon/orchestrator/cleanup/sweep.cc": ("daemon/orchestrator/agent_table.h",
                                                     "its folder is not in the order"),
            "daemon/host/composition.cc": ("daemon/orchestrator/cleanup/sweep.h",
                                           "daemon/orchestrator/cleanup/sweep.h, whose folder is not in the order"),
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

    def test_a_circle_of_units_fails_unless_listed_and_a_listed_one_must_still_be_there(self):
        circle = "recording/recorder_connection recording/recorder_drain"
        for name, listed, failure in (
                ("unlisted", "", f"circle of units: {circle} ("),
                ("listed", f"# circles\n{circle}\n", None),
                ("listed, gone", f"{circle}\nrecording/recorder_beats recording/recorder_titles\n",
                 "recording/recorder_beats recording/recorder_titles: no longer a circle as listed")):
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                root = pathlib.Path(scratch)
                # The drain's .cc reaches back to the connection, whose header
                # includes the drain's: a circle of the two units though no
                # header includes itself.
                write(root, "recording/recorder_drain.h")
                write(root, "recording/recorder_drain.cc", "recording/recorder_drain.h",
                      "recording/recorder_connection.h")
                write(root, "recording/recorder_connection.h", "recording/recorder_drain.h")
                write(root, "recording/recorder_owner.h")
                write(root, "recording/recorder_beats.h", "recording/recorder_owner.h")
                write(root, "recording/recorder_titles.h", "recording/recorder_beats.h")
                (root / "scripts").mkdir()
                (root / "scripts" / "check-includes.circles").write_text(listed)
                result = run_in(root)
                self.assertEqual(result.returncode, 1 if failure else 0, result.stdout)
                if failure:
                    self.assertIn(failure, result.stdout)

    def test_a_folder_that_splits_a_floor_of_core_fails(self):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            write(root, "core/base/error.h")
            # A sub-folder of core/repo placed above core/harness, which reaches
            # into core/repo.
            result = run_in(root, ('"core/policy",', '"core/repo/review", "core/policy",'))
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn("core/repo: its subfolders are split by another folder in the order", result.stdout)

    def test_a_folder_that_splits_the_orchestrator_floor_fails(self):
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            write(root, "core/base/error.h")
            # A sub-folder of the orchestrator placed above daemon/steering,
            # which includes the orchestrator's headers.
            result = run_in(root, ('"daemon/steering", "daemon/lifecycle",',
                                   '"daemon/steering", "daemon/orchestrator/cleanup", "daemon/lifecycle",'))
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn("daemon/orchestrator: its subfolders are split by another folder in the order",
                          result.stdout)


if __name__ == "__main__":
    unittest.main()
