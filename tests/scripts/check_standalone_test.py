#!/usr/bin/env python3
"""scripts/check-standalone's passes hold in a clone in another folder (CI
clones afresh every run): a tiny tree, cloned into a second folder whose build
folder lies outside it, finds every pass the first one kept, while a change
to what a header names, or to the build's flags, still checks again what it
could break. The compiler is a stand-in on PATH that notes each file it
checks and hands the compile to clang. And the member functions a pass
counts from its compiles (--count-classes) are what scripts/check-class-size
reports without parsing the header again, until a file it read changes."""
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
COMPILER = shutil.which("clang++-16")

HEADERS = {
    "src/name.h": "#pragma once\n\n#include <string>\n\nnamespace tiny {\nusing Name = std::string;\n}\n",
    "src/greeting.h": '#pragma once\n\n#include "src/name.h"\n\nnamespace tiny {\ninline Name Greet() { return "hi"; }\n}\n',
    "src/banner.h": '#pragma once\n\n#include "src/greeting.h"\n\nnamespace tiny {\ninline Name Banner() { return Greet(); }\n}\n',
    "src/version.h": '#pragma once\n\n#include "tiny/stamp.h"\n\nnamespace tiny {\ninline int Version() { return kStamp; }\n}\n',
    "src/alone.h": "#pragma once\n\nnamespace tiny {\ninline int Two() { return 2; }\n}\n",
}
# A header the build writes: found through the build folder's include directory.
GENERATED = {"generated/tiny/stamp.h": "#pragma once\n\nnamespace tiny {\ninline constexpr int kStamp = 7;\n}\n"}


def git(cwd, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=cwd, check=True,
                   capture_output=True, text=True)


def write_build(root: pathlib.Path, build: pathlib.Path, extra_flags: str = ""):
    """A configured build as the check reads it: one unit's flags, naming both folders absolutely."""
    build.mkdir(parents=True, exist_ok=True)
    command = (f'/usr/bin/clang++-16 -DTINY_ROOT=\\"{root}\\" -I{root} -I{build}/generated -Wall -std=c++20 '
               f"{extra_flags} -o main.o -c {root}/src/main.cc")
    (build / "compile_commands.json").write_text(
        json.dumps([{"directory": str(build), "command": command, "file": f"{root}/src/main.cc"}]))


@unittest.skipIf(COMPILER is None, "no clang++-16")
class CheckStandaloneRelocationTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="drav-standalone."))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.cache = self.scratch / "cache" / "passed.json"
        self.log = self.scratch / "compiled.log"
        stand_ins = self.scratch / "bin"
        stand_ins.mkdir()
        (stand_ins / "clang++-16").write_text(
            '#!/bin/sh\nfor last; do :; done\ncase "$last" in *.h|*.cc) '
            f'printf "%s\\n" "$last" >>"{self.log}" ;; esac\nexec "{COMPILER}" "$@"\n')
        (stand_ins / "clang++-16").chmod(0o755)
        self.path = f"{stand_ins}:{os.environ['PATH']}"

        self.first = self.scratch / "first"
        for name, text in {**HEADERS, "src/main.cc": '#include "src/banner.h"\n\nint main() {}\n'}.items():
            (self.first / name).parent.mkdir(parents=True, exist_ok=True)
            (self.first / name).write_text(text)
        (self.first / "scripts").mkdir()
        shutil.copy(REPO / "scripts" / "check-standalone", self.first / "scripts" / "check-standalone")
        git(self.first, "init", "-q")
        git(self.first, "add", ".")
        git(self.first, "commit", "-q", "-m", "tiny")
        write_build(self.first, self.first / "build" / "asan")
        self.write_generated(self.first / "build" / "asan")

        # The same commit in another folder, its build in a third.
        self.second = self.scratch / "elsewhere" / "second"
        self.second.parent.mkdir()
        git(self.scratch, "clone", "-q", str(self.first), str(self.second))
        self.second_build = self.scratch / "builds" / "asan"
        write_build(self.second, self.second_build)
        self.write_generated(self.second_build)

    @staticmethod
    def write_generated(build: pathlib.Path):
        for name, text in GENERATED.items():
            (build / name).parent.mkdir(parents=True, exist_ok=True)
            (build / name).write_text(text)

    def check(self, root: pathlib.Path, build: pathlib.Path) -> list[str]:
        """The files one run compiled; the run must pass."""
        self.log.write_text("")
        run = subprocess.run(["python3", str(root / "scripts" / "check-standalone"), str(build)], cwd=root,
                             capture_output=True, text=True,
                             env={**os.environ, "PATH": self.path, "DRAV_STANDALONE_CACHE": str(self.cache),
                                  "DRAV_STANDALONE_JOBS": "2"})
        self.assertEqual(run.returncode, 0, run.stderr)
        compiled = sorted(self.log.read_text().split())
        summary = re.search(r"check-standalone: (\d+) files, (\d+) compiled", run.stderr)
        self.assertIsNotNone(summary, run.stderr)
        self.assertEqual(int(summary.group(2)), len(compiled), run.stderr)
        return compiled

    def test_a_clone_in_another_folder_compiles_nothing_the_first_passed(self):
        self.assertEqual(self.check(self.first, self.first / "build" / "asan"), sorted(HEADERS))
        self.assertEqual(self.check(self.second, self.second_build), [])

    def test_a_change_in_the_clone_checks_again_what_it_could_break(self):
        self.check(self.first, self.first / "build" / "asan")
        cases = [
            # What a header names: it and every header that reads it.
            ("an include of a header", lambda: self.edit(self.second / "src/name.h", "#include <string>\n",
                                                          "#include <string>\n#include <vector>\n"),
             ["src/banner.h", "src/greeting.h", "src/name.h"]),
            # Its own text: only it (a header that reads it cannot come to need an include of its own).
            ("a header's own text", lambda: self.edit(self.second / "src/alone.h", "return 2;", "return 1 + 1;"),
             ["src/alone.h"]),
            ("an include of a generated header",
             lambda: self.edit(self.second_build / "generated/tiny/stamp.h", "namespace",
                               "#include <cstdint>\n\nnamespace"), ["src/version.h"]),
            ("a flag of the build", lambda: write_build(self.second, self.second_build, "-DTINY_EXTRA=1"),
             sorted(HEADERS)),
        ]
        for name, change, recompiled in cases:
            with self.subTest(name):
                change()
                self.assertEqual(self.check(self.second, self.second_build), recompiled)
                self.assertEqual(self.check(self.second, self.second_build), [])

    def edit(self, path: pathlib.Path, old: str, new: str):
        text = path.read_text()
        self.assertIn(old, text)
        path.write_text(text.replace(old, new, 1))

    def commit_tree(self, name: str, files: dict, scripts=("check-standalone",)) -> pathlib.Path:
        """A committed tree of `files` in the scratch folder, with a copy of `scripts`."""
        tree = self.scratch / name
        for path, text in files.items():
            (tree / path).parent.mkdir(parents=True, exist_ok=True)
            (tree / path).write_text(text)
        (tree / "scripts").mkdir()
        for script in scripts:
            shutil.copy(REPO / "scripts" / script, tree / "scripts" / script)
        git(tree, "init", "-q")
        git(tree, "add", ".")
        git(tree, "commit", "-q", "-m", name)
        return tree

    def test_a_header_loaded_from_the_one_it_includes_finds_what_it_misses(self):
        # Each header below another loads that one's precompiled header when
        # it passed: a name only a neighbour declares still fails, and a
        # header below one that failed is checked as it stands on its own.
        files = {
            "src/fine.h": "#pragma once\n\nstruct Fine {};\n",
            "src/other.h": "#pragma once\n\nstruct Other {};\n",
            "src/both.h": '#pragma once\n\n#include "src/fine.h"\n#include "src/other.h"\n\nstruct Both { Fine f; Other o; };\n',
            "src/leaf.h": '#pragma once\n\n#include "src/fine.h"\n\nstruct Leaf { Fine f; Other o; };\n',
            "src/deeper.h": '#pragma once\n\n#include "src/both.h"\n\nstruct Deeper { Both b; Fine f; };\n',
            "src/broken.h": "#pragma once\n\n#include <string>\n\ninline std::vector<int> Numbers() { return {}; }\n",
            "src/mended.h": '#pragma once\n\n#include <vector>\n\n#include "src/broken.h"\n\ninline auto More() { return Numbers(); }\n',
            "src/below_broken.h": '#pragma once\n\n#include "src/broken.h"\n\ninline auto Again() { return Numbers(); }\n',
        }
        tree = self.commit_tree("chained", files)
        write_build(tree, tree / "build" / "asan")
        run = subprocess.run(["python3", "scripts/check-standalone", str(tree / "build" / "asan")], cwd=tree,
                             capture_output=True, text=True,
                             env={**os.environ, "PATH": self.path, "DRAV_STANDALONE_CACHE": str(self.cache),
                                  "DRAV_STANDALONE_JOBS": "2"})
        self.assertEqual(run.returncode, 1, run.stderr)
        failed = sorted(re.findall(r"^(\S+): does not compile on its own$", run.stderr, re.M))
        self.assertEqual(failed, ["src/below_broken.h", "src/broken.h", "src/leaf.h"], run.stderr)
        self.assertIn("8 files, 8 compiled, 3 failed", run.stderr)
        # The passes are kept and the failures are not: only those compile again.
        self.log.write_text("")
        again = subprocess.run(["python3", "scripts/check-standalone", str(tree / "build" / "asan")], cwd=tree,
                               capture_output=True, text=True,
                               env={**os.environ, "PATH": self.path, "DRAV_STANDALONE_CACHE": str(self.cache),
                                    "DRAV_STANDALONE_JOBS": "2"})
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertEqual(sorted(self.log.read_text().split()), failed)

    def test_a_heavy_header_at_the_end_of_a_full_chain_starts_one_of_its_own(self):
        # c1 to c4 each load the one above them, so c4 ends a full chain and
        # the files that include it would load none: c4 is compiled on its
        # own instead and they load it, and a name one of them misses still
        # fails.
        big = "".join(f"// line {i} of a header that reads much of the tree\n" for i in range(1200))
        files = {"src/c0.h": f"#pragma once\n\n{big}struct C0 {{}};\n",
                 "src/neighbour.h": "#pragma once\n\nstruct Neighbour {};\n"}
        for i in range(1, 5):
            files[f"src/c{i}.h"] = f'#pragma once\n\n#include "src/c{i - 1}.h"\n\nstruct C{i} {{ C{i - 1} up; }};\n'
        files["src/top.h"] = '#pragma once\n\n#include "src/c4.h"\n\nstruct Top { C4 c; C0 root; };\n'
        files["src/misses.h"] = '#pragma once\n\n#include "src/c4.h"\n\nstruct Misses { C4 c; Neighbour n; };\n'
        tree = self.commit_tree("rerooted", files)
        write_build(tree, tree / "build" / "asan")
        # A stand-in that notes, for each file, the precompiled header it was given.
        loads = self.scratch / "loads.log"
        stand_ins = self.scratch / "loading-bin"
        stand_ins.mkdir()
        (stand_ins / "clang++-16").write_text(
            '#!/bin/sh\npch=-; previous=\nfor last; do [ "$previous" = -include-pch ] && pch="${last##*/}"; '
            'previous="$last"; done\n'
            f'case "$last" in *.h) printf "%s %s\\n" "$last" "$pch" >>"{loads}" ;; esac\nexec "{COMPILER}" "$@"\n')
        (stand_ins / "clang++-16").chmod(0o755)
        run = subprocess.run(["python3", "scripts/check-standalone", str(tree / "build" / "asan")], cwd=tree,
                             capture_output=True, text=True,
                             env={**os.environ, "PATH": f"{stand_ins}:{os.environ['PATH']}",
                                  "DRAV_STANDALONE_CACHE": str(self.cache), "DRAV_STANDALONE_JOBS": "2"})
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(re.findall(r"^(\S+): does not compile on its own$", run.stderr, re.M), ["src/misses.h"])
        self.assertIn("8 files, 8 compiled, 1 failed", run.stderr)
        loaded = {}
        for line in loads.read_text().splitlines():
            name, pch = line.split()
            loaded.setdefault(name, pch)  # a failed file is compiled again alone: its first compile counts

        def pch_of(name):
            return hashlib.sha1(name.encode()).hexdigest() + ".pch"

        self.assertEqual(loaded["src/c4.h"], "-")
        self.assertEqual(loaded["src/top.h"], pch_of("src/c4.h"))
        self.assertEqual(loaded["src/misses.h"], pch_of("src/c4.h"))
        self.assertEqual([loaded[f"src/c{i}.h"] for i in range(4)], ["-"] + [pch_of(f"src/c{i}.h") for i in range(3)])

    def test_the_class_size_check_takes_the_counts_of_the_same_compiles(self):
        methods = "".join(f"  int M{i}();\n" for i in range(41))
        files = {
            "core/big.h": f'#pragma once\n\n#include "core/small.h"\n\nnamespace drav {{\nclass Big {{\n public:\n{methods}}};\n}}\n',
            "core/small.h": "#pragma once\n\nnamespace drav {\ninline int Small() { return 1; }\n}\n",
        }
        tree = self.commit_tree("sized", files, ("check-standalone", "check-class-size"))
        build = tree / "build" / "asan"
        build.mkdir(parents=True)
        (build / "compile_commands.json").write_text(json.dumps([{
            "directory": str(build), "file": f"{tree}/core/big.cc",
            "command": f"clang++-16 -I{tree} -std=c++20 -o CMakeFiles/drav_daemon.dir/core/big.cc.o "
                       f"-c {tree}/core/big.cc"}]))
        counts = build / "class-sizes.json"
        env = {**os.environ, "PATH": self.path, "DRAV_STANDALONE_CACHE": str(self.cache)}
        run = subprocess.run(["python3", "scripts/check-standalone", "--count-classes", str(counts), str(build)],
                             cwd=tree, capture_output=True, text=True, env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(self.log.read_text().split()), sorted(files))

        def class_size():
            self.log.write_text("")
            return subprocess.run(["python3", "scripts/check-class-size", "--build", str(build), "--counted",
                                   str(counts)], cwd=tree, capture_output=True, text=True, env=env)

        counted = class_size()
        self.assertEqual(counted.returncode, 1, counted.stdout + counted.stderr)
        self.assertIn("drav::Big (core/big.h:6) declares 41 member functions", counted.stderr)
        self.assertEqual(self.log.read_text(), "")
        # Its text changed: it is parsed again, and found within the limit now.
        (tree / "core/big.h").write_text(files["core/big.h"].replace("  int M40();\n", ""))
        parsed = class_size()
        self.assertEqual(parsed.returncode, 0, parsed.stdout + parsed.stderr)
        self.assertIn("1 parsed here, 0 counted by an earlier compile", parsed.stdout)
        self.assertEqual(self.log.read_text().split(), ["core/big.h"])


if __name__ == "__main__":
    unittest.main()
