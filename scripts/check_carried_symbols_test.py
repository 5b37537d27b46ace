#!/usr/bin/env python3
"""Tests of scripts/check-carried-symbols on a small build of its own: a
carried static library and agent executables compiled here ($CXX, else c++;
$AR, else ar). An executable that calls carried code fails the check, naming
the symbol; one that links the library without using it, or that shares only
a template instantiation with it, passes."""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-carried-symbols")
CXX = os.environ.get("CXX") or "c++"
AR = os.environ.get("AR") or "ar"


def load_script():
    loader = importlib.machinery.SourceFileLoader("check_carried_symbols", SCRIPT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


check_carried_symbols = load_script()

SHARED_HEADER = "template <typename T> T Twice(T v) { return v + v; }\n"
CARRIED = SHARED_HEADER + """
namespace carried {
int Probe(int v) { return Twice(v) + 1; }
int table[4] = {1, 2, 3, 4};
}  // namespace carried
"""
MAIN_CALLS_CARRIED = """
namespace carried { int Probe(int v); }
int main(int argc, char**) { return carried::Probe(argc); }
"""
MAIN_ALONE = "int main() { return 0; }\n"
MAIN_SHARES_A_TEMPLATE = SHARED_HEADER + "int main(int argc, char**) { return Twice(argc); }\n"


class CheckCarriedSymbolsTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.build = tmp.name
        library_dir = os.path.join(self.build, "src", "carried", "builders")
        os.makedirs(library_dir)
        os.makedirs(os.path.join(self.build, "src", "agent"))
        source = self.write("carried.cc", CARRIED)
        obj = os.path.join(self.build, "carried.o")
        subprocess.run([CXX, "-c", "-O0", source, "-o", obj], check=True)
        self.archive = os.path.join(library_dir, "libsentrel_builders.a")
        subprocess.run([AR, "rcs", self.archive, obj], check=True)

    def write(self, name, text):
        path = os.path.join(self.build, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def agent(self, main_source, strip=False):
        """The executable of `main_source`, linked with the carried library."""
        exe = os.path.join(self.build, "src", "agent", "sentrel-agent")
        subprocess.run([CXX, "-O0", self.write("main.cc", main_source), self.archive, "-o", exe]
                       + (["-s"] if strip else []), check=True)
        return exe

    def run_check(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = check_carried_symbols.main([SCRIPT, self.build])
        return status, out.getvalue().splitlines()

    def test_executable_that_calls_carried_code_fails(self):
        self.agent(MAIN_CALLS_CARRIED)
        status, lines = self.run_check()
        self.assertEqual(status, 1)
        self.assertIn("sentrel-agent defines carried::Probe(int) of "
                      "src/carried/builders/libsentrel_builders.a", lines)
        self.assertIn("sentrel-agent defines carried::table of "
                      "src/carried/builders/libsentrel_builders.a", lines)

    def test_linked_but_unused_library_and_a_shared_template_pass(self):
        for name, source in (("alone", MAIN_ALONE), ("template", MAIN_SHARES_A_TEMPLATE)):
            with self.subTest(name):
                self.agent(source)
                self.assertEqual(self.run_check(), (0, []))

    def test_executable_without_symbols_fails(self):
        self.agent(MAIN_ALONE, strip=True)
        status, lines = self.run_check()
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 1)
        self.assertIn("no symbol table to read", lines[0])


if __name__ == "__main__":
    unittest.main()
