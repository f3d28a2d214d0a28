#!/usr/bin/env python3
"""Plants a second copy of each primitive in a temporary tree and requires
scripts/check-primitives to catch it, to leave the primitive's own home and
the baseline's known sites alone, and to ignore comments and strings."""
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-primitives"

# rule name -> (path, a line that makes a second copy)
PLANTED = {
    "json-parse": ("daemon/hub/reader.cc", "auto v = boost::json::parse(text, ec);"),
    "co-spawn": ("daemon/host/starter.cc", "asio::co_spawn(io, Task(), asio::detached);"),
    "std-thread": ("core/repo/worker.cc", "std::thread worker([] {});"),
    "clock": ("recording/pause.cc", "auto now = std::chrono::steady_clock::now();"),
    "flock": ("core/auth/lock.cc", "if (::flock(fd, LOCK_EX) != 0) return;"),
    "throw-error": ("daemon/control/write.cc", "if (!written) throw std::runtime_error(written.error().message);"),
    "logtext-zero": ("daemon/hub/status.cc", "logger.LogText(LogLevel::kInfo, 0, fmt::format(\"x {}\", y));"),
    "function-member": ("daemon/hub/options.h", "class Options {\n  std::function<void()> on_done_;\n};"),
    "null-object-accessor": ("daemon/vendors/relay.h",
                             "class IRelay {\n  static const std::shared_ptr<IRelay>& None();\n};"),
}

# The primitives' own homes, and text that only looks like a copy.
HARMLESS = {
    "core/json/reader.cc": "auto v = boost::json::parse(text, ec);",
    "core/async/spawn.cc": "asio::co_spawn(executor, std::move(task), Report);",
    "core/async/clock.cc": "return std::chrono::steady_clock::now();",
    "core/fs/file_lock.cc": "if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;",
    "core/logging/console_sink.cc": "std::thread writer_;",
    "daemon/hub/notes.cc": "// flock(2) and std::thread are mentioned here only\n"
                           "const char* kText = \"boost::json::parse( sleep_for( throw x.error()\";",
    "daemon/hub/calls.h": "void Run(std::function<void()> done);",
    "core/base/thread_id.cc": "std::thread::id creator;",
    "transcripts/claude/events.h": "class Events {\n  static const Events& Instance();\n};",
    "daemon/host/relay_choice.cc": "auto relay = NoRelay::Instance();",
}


def write(root, path, text):
    file = root / path
    file.parent.mkdir(parents=True, exist_ok=True)
    file.write_text(text + "\n")


def run(root, baseline):
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), "--baseline", str(baseline)],
                          capture_output=True, text=True)


class CheckPrimitivesTest(unittest.TestCase):
    def test_the_real_tree_passes(self):
        result = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_planted_copy_is_caught_with_the_one_to_use(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for path, text in HARMLESS.items():
                write(root, path, text)
            clean = run(root, root / "none.baseline")
            self.assertEqual(clean.returncode, 0, clean.stdout)
            for name, (path, text) in PLANTED.items():
                with self.subTest(rule=name):
                    write(root, path, text)
                    result = run(root, root / "none.baseline")
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertRegex(result.stdout, re.escape(path) + r":\d+: \[" + re.escape(name) + r"\]")
                    self.assertIn("use instead:", result.stdout)
                    (root / path).unlink()

    def test_an_alias_of_std_function_is_a_member_too(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            write(root, "core/base/callbacks.h", "using DoneCallback = std::function<void()>;")
            write(root, "daemon/hub/uses.h", "struct Uses {\n  DoneCallback done_;\n};")
            result = run(root, root / "none.baseline")
            self.assertEqual(result.returncode, 1)
            self.assertIn("daemon/hub/uses.h:2: [function-member]", result.stdout)

    def test_a_parse_through_an_alias_of_boost_json_is_caught(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            write(root, "core/signalr/frames.cc", "namespace bj = boost::json;\nauto v = bj::parse(record, ec);")
            write(root, "core/http/body.cc", "boost::json::stream_parser parser;")
            write(root, "core/http/options.cc", "boost::json::parse_options options;")
            result = run(root, root / "none.baseline")
            self.assertEqual(result.returncode, 1)
            self.assertIn("core/signalr/frames.cc:2: [json-parse]", result.stdout)
            self.assertIn("core/http/body.cc:1: [json-parse]", result.stdout)
            self.assertNotIn("core/http/options.cc", result.stdout)

    def test_literals_and_comments_hide_a_copy_and_keep_the_line_numbers(self):
        # A raw string over lines, a block comment over lines, an escaped
        # quote, a digit separator and a character literal: none hides the
        # flock on the last line, nor shifts its line number.
        text = "\n".join([
            'const char* kRaw = R"x(std::thread t; ")x" "\\" flock(";',
            'int mask = 0b1\'000; char q = \'"\'; char e = \'\\\'\';',
            'const char* kOver = R"(',
            'std::thread worker;',
            ')"; /* fork(',
            '   sleep_for( */ int after = 0; // std::thread',
            'if (::flock(fd, LOCK_EX) != 0) return;',
        ])
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            write(root, "core/repo/literals.cc", text)
            result = run(root, root / "none.baseline")
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn("core/repo/literals.cc:7: [flock]", result.stdout)
            self.assertEqual(result.stdout.count("core/repo/literals.cc:"), 1, result.stdout)

    def test_the_baseline_absorbs_known_sites_but_not_a_second_one(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            path, text = PLANTED["flock"]
            write(root, path, text)
            baseline = root / "known.baseline"
            subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), "--baseline", str(baseline),
                            "--update-baseline"], check=True, capture_output=True)
            self.assertEqual(run(root, baseline).returncode, 0)
            write(root, path, text + "\n" + text)
            again = run(root, baseline)
            self.assertEqual(again.returncode, 1)
            self.assertIn(f"{path}:2: [flock]", again.stdout)
            # A known site that went away is reported, not failed.
            (root / path).unlink()
            gone = run(root, baseline)
            self.assertEqual(gone.returncode, 0)
            self.assertIn("baseline site gone", gone.stdout)


if __name__ == "__main__":
    unittest.main()
