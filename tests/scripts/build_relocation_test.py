#!/usr/bin/env python3
"""A checkout in another folder (CI clones afresh every run) hits the
compiler cache that another folder's build filled: nothing its compiles read
names the checkout's folder in a way CCACHE_BASEDIR cannot make relative.

The sanitized preset is configured (not built) into a scratch folder: its
unity batches must include their sources relative to the batch file, the
precompiled headers must reach the compiler by paths relative to the build
folder, and the headers precompiled must be none of the checkout's own. A unit compiled on a
precompiled header that was made in another folder depends on this
folder's header, not the other's, and reaches the cache even once that
folder is gone."""
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]


class BuildRelocationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="drav-relocation."))
        cls.build = cls.scratch / "asan"
        subprocess.run(["cmake", "--preset", "asan", "-B", str(cls.build)], cwd=REPO, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_unity_batches_include_their_sources_relative_to_the_batch(self):
        batches = sorted(self.build.rglob("Unity/unity_*_cxx.cxx"))
        self.assertTrue(batches, "no unity batch was written")
        for batch in batches:
            includes = re.findall(r'#include "([^"]+)"', batch.read_text())
            self.assertTrue(includes, batch)
            for include in includes:
                self.assertFalse(os.path.isabs(include), f"{batch}: {include}")
                self.assertTrue((batch.parent / include).resolve().is_relative_to(REPO), f"{batch}: {include}")
                self.assertTrue((batch.parent / include).is_file(), f"{batch}: {include}")

    def test_compiles_reach_the_cache_without_the_build_folders_path(self):
        rules = (self.build / "CMakeFiles" / "rules.ninja").read_text()
        # The launcher: what a C++ compile rule runs before the compiler.
        rule = re.search(r"^  command = (.*?)/usr/bin/clang\+\+-16 \$DEFINES", rules, re.M)
        self.assertIsNotNone(rule, "no C++ compile rule")
        words = shlex.split(rule.group(1))
        if not any(w.endswith("ccache") for w in words):
            self.skipTest("no ccache installed")
        self.assertIn(str(self.build), words)
        # Each compile as the launcher hands it to ccache, here a stand-in
        # that prints what it was given (and names a cache folder when asked).
        stand_in = self.scratch / "ccache"
        stand_in.write_text(f"#!/bin/sh\n[ \"$1\" = --get-config ] && exec echo '{self.scratch / 'cache'}'\n"
                            "printf '%s\\n' \"$@\"\n")
        stand_in.chmod(0o755)
        words[words.index(next(w for w in words if w.endswith("ccache")))] = str(stand_in)
        precompiled = 0
        for entry in json.loads((self.build / "compile_commands.json").read_text()):
            command = shlex.split(entry["command"])
            if "-include-pch" not in command and "-emit-pch" not in command:
                continue
            precompiled += 1
            given = subprocess.run(words + command, cwd=entry["directory"], check=True, capture_output=True,
                                   text=True).stdout.splitlines()
            self.assertEqual(len(given), len(command), given)
            for before, word in zip(given, given[1:]):
                if before == "-Xclang":
                    self.assertFalse(os.path.isabs(word), f"{entry['file']}: -Xclang {word}")
        self.assertGreater(precompiled, 0)

    def test_options_name_the_checkouts_files_relative_to_the_build_folder(self):
        # CCACHE_BASEDIR makes the include folders and the compiled files
        # relative, but not a path given as an option's value (the sanitizer's
        # list, -fsanitize-ignorelist=PATH): one that named the checkout by
        # its absolute path would keep a clone elsewhere from every hit.
        lists = 0
        for entry in json.loads((self.build / "compile_commands.json").read_text()):
            for word in shlex.split(entry["command"]):
                value = re.fullmatch(r"-[^=]+=(.+)", word)
                if value is None:
                    continue
                self.assertFalse(pathlib.Path(value.group(1)).is_relative_to(REPO), f"{entry['file']}: {word}")
                if word.startswith("-fsanitize-ignorelist="):
                    lists += 1
                    self.assertTrue((pathlib.Path(entry["directory"]) / value.group(1)).is_file(), word)
        self.assertGreater(lists, 0, "no compile is given the sanitizer's list")

    def test_a_unit_on_a_header_precompiled_in_another_folder_depends_on_this_folders_header(self):
        # The header is made in one build folder and restored, as the cache
        # restores it, into another; a unit compiled there on it must not
        # name the first folder's files, or Ninja finds them missing and
        # compiles the unit again on every build.
        clang = shutil.which("clang++-16")
        if clang is None:
            self.skipTest("no clang++-16")
        launcher = REPO / "cmake" / "compiler-launcher"
        cache = self.scratch / "plain-ccache"
        cache.write_text(f"#!/bin/sh\n[ \"$1\" = --get-config ] && exec echo '{self.scratch / 'cache'}'\n"
                         'exec "$@"\n')
        cache.chmod(0o755)
        made, here = self.scratch / "first build", self.scratch / "second build"
        header = pathlib.Path("CMakeFiles") / "t.dir" / "cmake_pch.hxx"
        for folder in (made, here):
            (folder / header.parent).mkdir(parents=True)
            (folder / header).write_text("#include <vector>\n")
            (folder / f"{header}.cxx").write_text("/* precompiled */\n")
        flags = ["-std=c++20", "-Xclang", "-fno-pch-timestamp", "-Xclang", "-fmodules-embed-all-files"]

        def compile_in(folder, *args):
            subprocess.run([str(launcher), str(folder), str(cache), clang, *flags, *args], cwd=folder, check=True)

        compile_in(made, "-Xclang", "-emit-pch", "-Xclang", "-include", "-Xclang", str(made / header), "-x",
                   "c++-header", "-o", f"{header}.pch", "-c", str(made / f"{header}.cxx"))
        shutil.copy(made / f"{header}.pch", here / f"{header}.pch")
        (here / "unit.cc").write_text("int Size() { return static_cast<int>(std::vector<int>{1}.size()); }\n")
        compile_in(here, "-Winvalid-pch", "-Xclang", "-include-pch", "-Xclang", str(here / f"{header}.pch"),
                   "-Xclang", "-include", "-Xclang", str(here / header), "-MD", "-MT", "unit.o", "-MF", "unit.o.d",
                   "-o", "unit.o", "-c", str(here / "unit.cc"))
        names = (here / "unit.o.d").read_text().replace("\\\n", " ").split(": ", 1)[1]
        self.assertNotIn("first", names)
        listed = re.findall(r"(?:\\.|[^\s\\])+", names)
        self.assertIn(str(header), listed)
        self.assertIn(f"{header}.cxx", listed)

    def test_units_on_a_header_restored_from_a_deleted_folder_reach_the_cache(self):
        # The cache is filled in one folder, which is then deleted, as CI
        # deletes each clone; a clone in a new folder restores the header
        # from the cache and compiles a unit the cache does not hold yet.
        # That unit must be cached, so that a third folder finds it there.
        clang, ccache = shutil.which("clang++-16"), shutil.which("ccache")
        if clang is None or ccache is None:
            self.skipTest("no clang++-16 or no ccache")
        launcher = REPO / "cmake" / "compiler-launcher"
        root = self.scratch / "deleted first folder"
        env = {k: v for k, v in os.environ.items() if not k.startswith("CCACHE_")}
        env.update(CCACHE_DIR=str(root / "cache"), CCACHE_NOHASHDIR="1", CCACHE_SLOPPINESS="pch_defines,time_macros")
        header = pathlib.Path("CMakeFiles") / "t.dir" / "cmake_pch.hxx"
        flags = ["-std=c++20", "-Xclang", "-fno-pch-timestamp", "-Xclang", "-fmodules-embed-all-files"]

        def stats():
            printed = subprocess.run([ccache, "--print-stats"], env=env, check=True, capture_output=True,
                                     text=True).stdout
            return {key: int(value) for key, value in (line.split("\t") for line in printed.splitlines())}

        def build_in(name, headers="#include <vector>\n", unit="1"):
            # The two compiles of a target as CMake writes them, in a checkout
            # of their own; returns what the cache counted.
            checkout = root / name
            folder = checkout / "build"
            (folder / header.parent).mkdir(parents=True)
            (folder / header).write_text(headers)
            (folder / f"{header}.cxx").write_text("/* generated by CMake */\n")
            (checkout / "unit.cc").write_text(
                f"int Size() {{ return static_cast<int>(std::vector<int>{{{unit}}}.size()); }}\n")
            subprocess.run([ccache, "-z"], env=env, check=True, stdout=subprocess.DEVNULL)
            run = dict(env, CCACHE_BASEDIR=str(checkout))
            for args in (["-Xclang", "-emit-pch", "-Xclang", "-include", "-Xclang", str(folder / header), "-x",
                          "c++-header", "-MD", "-MT", f"{header}.pch", "-MF", f"{header}.pch.d", "-o",
                          f"{header}.pch", "-c", str(folder / f"{header}.cxx")],
                         ["-Winvalid-pch", "-Xclang", "-include-pch", "-Xclang", str(folder / f"{header}.pch"),
                          "-Xclang", "-include", "-Xclang", str(folder / header), "-MD", "-MT", "unit.o", "-MF",
                          "unit.o.d", "-o", "unit.o", "-c", str(checkout / "unit.cc")]):
                subprocess.run([str(launcher), str(folder), ccache, clang, *flags, *args], cwd=folder, env=run,
                               check=True)
            # What Ninja is to watch: this checkout's files and the system's.
            for depfile in (folder / f"{header}.pch.d", folder / "unit.o.d"):
                names = depfile.read_text().replace("\\\n", " ").split(": ", 1)[1]
                for name in re.findall(r"(?:\\.|[^\s\\])+", names):
                    path = folder / re.sub(r"\\(.)", r"\1", name)
                    self.assertTrue(path.is_relative_to(checkout) or path.is_relative_to("/usr"), f"{depfile}: {name}")
            counted = stats()
            shutil.rmtree(checkout)
            return {key: counted[key] for key in ("direct_cache_hit", "preprocessed_cache_hit", "cache_miss",
                                                  "preprocessor_error")}

        def counts(direct=0, preprocessed=0, missed=0):
            return {"direct_cache_hit": direct, "preprocessed_cache_hit": preprocessed, "cache_miss": missed,
                    "preprocessor_error": 0}

        self.assertEqual(build_in("first"), counts(missed=2))
        # The header is a hit; the unit, new to the cache, a miss that is stored.
        self.assertEqual(build_in("second", unit="2"), counts(direct=1, missed=1))
        # Both found without preprocessing.
        self.assertEqual(build_in("third", unit="2"), counts(direct=2))
        # A changed header is a header of its own, and so are its units.
        self.assertEqual(build_in("fourth", headers="#include <vector>\n#include <string>\n", unit="2"),
                         counts(missed=2))

    def test_precompiled_headers_hold_none_of_the_checkouts_own(self):
        headers = sorted(self.build.rglob("cmake_pch.hxx"))
        self.assertTrue(headers, "no precompiled header in the sanitized preset")
        for header in headers:
            for include in re.findall(r'#include ([<"][^>"]+[>"])', header.read_text()):
                self.assertTrue(include.startswith("<"), f"{header}: {include}")


if __name__ == "__main__":
    unittest.main()
