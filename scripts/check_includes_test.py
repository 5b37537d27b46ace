#!/usr/bin/env python3
"""Tests of scripts/check-includes on a small tree of its own: the clean tree
passes, and each planted fault fails the check with its message."""

import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-includes")


def load_script():
    loader = importlib.machinery.SourceFileLoader("check_includes", SCRIPT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


# The faults run the script in this process: a child process each would
# take most of the test's time.
check_includes = load_script()

RANKS = ["base", "log", "db", "metrics", "agent", "carried", "testing"]

# The clean tree: every include downwards and backed by a link line. The db
# test includes testing/, the test framework and a higher directory, which
# test files may (pool_checks.cc is one by being a source of the test only).
# Namespaces follow the folders: base/ is sentrel, testing/ opens its
# component's, a namespace nested in the folder's and sentrel::json are
# allowed, and agent/start.h only declares names of db. The line numbers
# the faults below expect count on these contents.
FILES = {
    "src/base/clock.h": "#pragma once\n#include <chrono>\nnamespace sentrel {\n}\n",
    "src/base/clock.cc": '#include "base/clock.h"\n',
    "src/log/logger.h": '#include "base/clock.h"\n',
    "src/log/logger.cc": '#include "log/logger.h"\n',
    "src/db/pool.h": '#include "log/logger.h"\nnamespace sentrel::db {\nclass Pool {};\n}\n'
                     'namespace sentrel::db::internal {\n}\nnamespace sentrel::json {\n}\n',
    "src/db/pool.cc": '#include "db/pool.h"\n#include "pool.h"\n',
    "src/db/pool_test.cc": '#include <gtest/gtest.h>\n#include "db/pool.h"\n'
                           '#include "testing/fake_db.h"\n#include "metrics/registry.h"\n',
    "src/db/pool_checks.cc": '#include <gtest/gtest.h>\n#include "testing/fake_db.h"\n',
    "src/metrics/registry.h": '#include "db/pool.h"\n',
    "src/metrics/registry.cc": '#include "metrics/registry.h"\n#include <base/clock.h>\n'
                               '#include "sentr/metrics.pb.h"\n',
    "src/metrics/push/push.h": '#include "metrics/registry.h"\n',
    "src/metrics/push/push.cc": '#include "metrics/push/push.h"\n',
    "src/agent/start.h": '#include "metrics/push/push.h"\n'
                         'namespace sentrel::db {\nclass Pool;  // only pointed to\n'
                         'template <typename T>\nstruct Row;\nenum class Mode : int;\n}\n'
                         'namespace sentrel::agent {\nvoid Start(sentrel::db::Pool* pool);\n}\n',
    "src/agent/start.cc": '#include "agent/start.h"\n#include "metrics/registry.h"\n',
    "src/agent/main.cc": '#include "agent/start.h"\n',
    "src/carried/builders.h": '#include "db/pool.h"\n',
    "src/carried/builders.cc": '#include "carried/builders.h"\n',
    "src/carried/builders_test.cc": '#include <gtest/gtest.h>\n#include "carried/builders.h"\n',
    "src/testing/fake_db.h": '#include <gtest/gtest.h>\n#include "db/pool.h"\n'
                             'namespace sentrel::db {\nvoid PrintTo(const Pool&, std::ostream*);\n}\n',
    "src/testing/fake_db.cc": '#include "testing/fake_db.h"\n',
    # Braces in literals and comments are not blocks; an alias of a source
    # file may take the name of the folder it stands for.
    "src/agent/texts.cc": 'namespace sentrel::agent {\nconst char* kClose = "}";  // }\n'
                          'const char* kRaw = R"x(})x";\n'
                          'namespace push = ::sentrel::metrics::push;\n'
                          'namespace inner {\nint Inner();\n}\n}\n',
    # What the stricter readings still accept: an inline namespace and one
    # a macro opens, both the folder's own; a using-directive inside a
    # function of a header and at namespace scope in a source file; comments
    # naming a file of src/, a sibling, a generated header and an outside
    # one in angle brackets.
    "src/agent/versioned.h": '#define SENTREL_AGENT_BEGIN namespace sentrel::agent {\n'
                             'SENTREL_AGENT_BEGIN\nnamespace inline v1 {\nint Version();\n}\n}\n'
                             'namespace sentrel::agent::inline v2 {\n'
                             'inline int Twice() {\n  using namespace std;\n  return 2;\n}\n}\n',
    "src/agent/notes.cc": '// See db/pool.h, start.h, sentr/metrics.pb.h, <curl/curl.h> and\n'
                          '// src/metrics/push/.\nusing namespace sentrel::db;\n',
    "build/proto_gen/sentr/metrics.pb.h": "#pragma once\n",
    "build/proto_gen/sentr/metrics.pb.cc": '#include "sentr/metrics.pb.h"\n',
}


def target(name, directory, sources, links=(), interface=None, kind="STATIC_LIBRARY",
           test=False):
    return {"name": name, "type": kind, "source_dir": directory, "sources": list(sources),
            "link_libraries": list(links),
            "interface_link_libraries": list(links if interface is None else interface),
            "test_executable": test}


def targets(root):
    src = os.path.join(root, "src")
    gen = os.path.join(root, "build", "proto_gen")
    return [
        target("sentrel_base", f"{src}/base", ["clock.cc", "clock.h"]),
        target("sentrel_log", f"{src}/log", ["logger.cc", "logger.h"], ["sentrel_base"]),
        target("sentrel_db", f"{src}/db", ["pool.cc", "pool.h"], ["sentrel_log"]),
        target("db_test", f"{src}/db", ["pool_test.cc", "pool_checks.cc"],
               ["sentrel_db", "sentrel_metrics", "sentrel_testing_fake_db", "GTest::gmock",
                "GTest::gtest_main"], kind="EXECUTABLE", test=True),
        target("sentrel_proto_metrics_impl", f"{src}/metrics",
               [f"{gen}/sentr/metrics.pb.cc", f"{gen}/sentr/metrics.pb.h"]),
        target("sentrel_proto_metrics", f"{src}/metrics", [], [],
               ["sentrel_proto_metrics_impl"], kind="INTERFACE_LIBRARY"),
        # Links db privately: its users get no db headers from it.
        target("sentrel_metrics", f"{src}/metrics", ["registry.cc", "registry.h"],
               ["sentrel_db", "sentrel_proto_metrics"],
               ["$<LINK_ONLY:sentrel_db>", "$<LINK_ONLY:sentrel_proto_metrics>"]),
        target("sentrel_metrics_push", f"{src}/metrics/push", ["push.cc", "push.h"],
               ["sentrel_metrics"]),
        target("sentrel_agent", f"{src}/agent", ["start.cc", "start.h"],
               ["sentrel_metrics_push", "sentrel_metrics"]),
        target("sentrel-agent", f"{src}/agent", ["main.cc"], ["sentrel_agent"],
               kind="EXECUTABLE"),
        target("sentrel_carried", f"{src}/carried", ["builders.cc", "builders.h"],
               ["sentrel_db"]),
        target("carried_test", f"{src}/carried", ["builders_test.cc"],
               ["sentrel_carried", "GTest::gtest_main"], kind="EXECUTABLE", test=True),
        target("sentrel_testing_fake_db", f"{src}/testing", ["fake_db.cc", "fake_db.h"],
               ["sentrel_db", "GTest::gtest"]),
        target("fuzz_support", f"{root}/fuzz", [], [], ["sentrel_testing_fake_db"],
               kind="INTERFACE_LIBRARY"),
    ]


def find(ts, name):
    return next(t for t in ts if t["name"] == name)


def links(name, *deps):
    """A planted link line: `name` links `deps` publicly."""
    def edit(ts):
        t = find(ts, name)
        t["link_libraries"] += deps
        t["interface_link_libraries"] += deps
    return edit


def renamed(name, new_name):
    """A planted target name, with the link lines that name it."""
    def edit(ts):
        for t in ts:
            if t["name"] == name:
                t["name"] = new_name
            for key in ("link_libraries", "interface_link_libraries"):
                t[key] = [new_name if d == name else d for d in t[key]]
    return edit


def private_links(name, *deps):
    def edit(ts):
        t = find(ts, name)
        t["link_libraries"] += deps
        t["interface_link_libraries"] += [f"$<LINK_ONLY:{d}>" for d in deps]
    return edit


def lists(name, *sources):
    def edit(ts):
        find(ts, name)["sources"] += sources
    return edit


# name, planted files, planted link lines, lines the check must print.
FAULTS = [
    ("upward include", {"src/db/upward.h": '#include "metrics/registry.h"\n'}, None,
     ['src/db/upward.h:1: includes "metrics/registry.h" of metrics/, which is ranked '
      'above db/']),
    ("upward include with <>", {"src/log/upward.h": "#include <db/pool.h>\n"}, None,
     ["src/log/upward.h:1: includes <db/pool.h> of db/, which is ranked above log/"]),
    ("upward include of a generated header", {"src/db/model.h": '#include "sentr/metrics.pb.h"\n'},
     None,
     ['src/db/model.h:1: includes "sentr/metrics.pb.h" of metrics/, which is ranked above db/']),
    ("cycle between two top-level directories",
     {"src/db/upward.h": '#include <metrics/registry.h>\n'}, None,
     ["cycle between top-level directories: db -> metrics -> db "
      "(src/db/upward.h:1, src/metrics/registry.h:1)"]),
    ("cycle between components of one directory",
     {"src/metrics/pusher.h": '#include "metrics/push/push.h"\n'}, None,
     ["components include each other: src/metrics -> src/metrics/push "
      "(src/metrics/pusher.h:1); src/metrics/push -> src/metrics (src/metrics/push/push.h:1)"]),
    ("unranked top-level directory", {"src/extra/thing.h": "#pragma once\n"}, None,
     ["src/extra: top-level directory has no rank in the layering table"]),
    ("production header includes the test framework",
     {"src/metrics/fixture.h": '#include "db/pool.h"\n#include <gtest/gtest.h>\n'}, None,
     ["src/metrics/fixture.h:2: production file includes <gtest/gtest.h> (test frameworks "
      "belong to testing/ and test files)"]),
    ("production source includes gmock", {"src/log/mock.cc": '#include "gmock/gmock.h"\n'}, None,
     ['src/log/mock.cc:1: production file includes "gmock/gmock.h" (test frameworks belong '
      'to testing/ and test files)']),
    ("fixture header listed by a test, in a production directory",
     {"src/db/fixture.h": '#include <gtest/gtest.h>\n'}, lists("db_test", "fixture.h"),
     ["src/db/fixture.h:1: production file includes <gtest/gtest.h> (test frameworks belong "
      "to testing/ and test files)"]),
    ("production file includes testing/",
     {"src/agent/fixture.h": '#include "testing/fake_db.h"\n'}, None,
     ['src/agent/fixture.h:1: production file includes "testing/fake_db.h" (only testing/ '
      'and test files may include testing/)']),
    ("production file includes carried/",
     {"src/agent/builder_use.h": '#include "carried/builders.h"\n'}, None,
     ['src/agent/builder_use.h:1: includes "carried/builders.h" (no production code outside '
      'carried/ includes carried/)']),
    ("production library links a testing target", {}, links("sentrel_metrics",
                                                           "sentrel_testing_fake_db"),
     ["src/metrics/CMakeLists.txt: production target sentrel_metrics links test support "
      "sentrel_testing_fake_db (src/testing)"]),
    ("production library links a testing target through another library", {},
     links("sentrel_metrics_push", "fuzz_support"),
     ["src/metrics/push/CMakeLists.txt: production target sentrel_metrics_push links test "
      "support sentrel_testing_fake_db (src/testing) through fuzz_support"]),
    ("the executable links a testing target through a private link", {},
     private_links("sentrel_db", "sentrel_testing_fake_db"),
     ["src/db/CMakeLists.txt: production target sentrel_db links test support "
      "sentrel_testing_fake_db (src/testing)",
      "src/agent/CMakeLists.txt: production target sentrel-agent links test support "
      "sentrel_testing_fake_db (src/testing) through sentrel_agent -> sentrel_metrics -> "
      "sentrel_db"]),
    ("production library links the test framework", {}, private_links("sentrel_log",
                                                                     "GTest::gmock"),
     ["src/log/CMakeLists.txt: production target sentrel_log links test support GTest::gmock"]),
    ("the executable links a carried target", {}, links("sentrel_metrics", "sentrel_carried"),
     ["src/agent/CMakeLists.txt: sentrel-agent links sentrel_carried (src/carried) through "
      "sentrel_agent -> sentrel_metrics: the agent links no carried code"]),
    ("a library outside carried/ compiles a carried source", {},
     lists("sentrel_metrics", "../carried/builders.cc"),
     ["src/metrics/CMakeLists.txt: sentrel_metrics lists src/carried/builders.cc: carried files "
      "belong to carried targets"]),
    ("library links a higher directory", {}, links("sentrel_log", "sentrel_db"),
     ["src/log/CMakeLists.txt: sentrel_log links sentrel_db (src/db): db/ is ranked above log/"]),
    ("file opens the namespace of the folder above",
     {"src/metrics/push/stray.h": "namespace sentrel::metrics {\nint Pushed();\n}\n"}, None,
     ["src/metrics/push/stray.h:1: opens namespace sentrel::metrics; the files of "
      "src/metrics/push take sentrel::metrics::push (or a namespace nested in it, not a subfolder's)"]),
    ("file outside base/ opens sentrel itself",
     {"src/agent/helpers.cc": '#include "agent/start.h"\n\nnamespace sentrel {\n}\n'}, None,
     ["src/agent/helpers.cc:3: opens namespace sentrel; the files of src/agent take "
      "sentrel::agent (or a namespace nested in it, not a subfolder's)"]),
    ("block of another namespace defines more than names",
     {"src/agent/peek.h": "namespace sentrel::db {\nclass Pool;\ninline int Size() { return 0; }\n"
                          "}\n"}, None,
     ["src/agent/peek.h:1: opens namespace sentrel::db; the files of src/agent take "
      "sentrel::agent (or a namespace nested in it, not a subfolder's)"]),
    ("file opens a namespace outside the project",
     {"src/metrics/stray.h": "namespace mnex {\nint Count();\n}\n"}, None,
     ["src/metrics/stray.h:1: opens namespace mnex; the files of src/metrics take "
      "sentrel::metrics (or a namespace nested in it, not a subfolder's)"]),
    ("the brace of a namespace on the next line",
     {"src/metrics/push/next.h": "namespace sentrel::metrics\n{\nint Next();\n}\n"}, None,
     ["src/metrics/push/next.h:1: opens namespace sentrel::metrics; the files of "
      "src/metrics/push take sentrel::metrics::push (or a namespace nested in it, not a subfolder's)"]),
    ("a namespace nested in another folder's",
     {"src/agent/nested.h": "namespace sentrel::agent {\n}\nnamespace sentrel {\n"
                            "namespace db {\nint Size();\n}\n}\n"}, None,
     ["src/agent/nested.h:3: opens namespace sentrel; the files of src/agent take "
      "sentrel::agent (or a namespace nested in it, not a subfolder's)"]),
    ("a header declares a namespace alias",
     {"src/agent/short.h": "namespace sentrel::agent {\nnamespace pl = ::sentrel::db;\n}\n"},
     None,
     ["src/agent/short.h:2: declares namespace alias pl in a header, which reaches every file "
      "that includes it; name it in full or through a type alias"]),
    ("an alias takes another folder's name",
     {"src/agent/alias.cc": "namespace sentrel::agent {\nnamespace db = ::sentrel::metrics;\n}\n"},
     None,
     ["src/agent/alias.cc:2: namespace alias db = sentrel::metrics takes the name of the folder "
      "whose namespace is sentrel::db; give it another name"]),
    ("a library named after another folder", {}, renamed("sentrel_metrics_push", "sentrel_push"),
     ["src/metrics/push/CMakeLists.txt: library sentrel_push is named after another folder; the "
      "libraries of src/metrics/push are sentrel_metrics_push or sentrel_metrics_push_<what>"]),
    ("a test named after another folder", {}, renamed("db_test", "pool_test"),
     ["src/db/CMakeLists.txt: test pool_test is named after another folder; the tests of src/db "
      "are db_test or db_<what>_test"]),
    ("file opens the namespace of a folder below it",
     {"src/metrics/pushed.h": "namespace sentrel::metrics::push {\nint Pushed();\n}\n"}, None,
     ["src/metrics/pushed.h:1: opens namespace sentrel::metrics::push; the files of src/metrics "
      "take sentrel::metrics (or a namespace nested in it, not a subfolder's)"]),
    ("an inline namespace of another folder",
     {"src/agent/inlined.h": "namespace sentrel::inline db {\nint Size();\n}\n"}, None,
     ["src/agent/inlined.h:1: opens namespace sentrel::db; the files of src/agent take "
      "sentrel::agent (or a namespace nested in it, not a subfolder's)"]),
    ("a macro of the file opens another folder's namespace",
     {"src/agent/macro.h": "#define OPEN_DB namespace sentrel::db {\n#define CLOSE }\n"
                           "OPEN_DB\nint Size();\nCLOSE\n"}, None,
     ["src/agent/macro.h:3: opens namespace sentrel::db; the files of src/agent take "
      "sentrel::agent (or a namespace nested in it, not a subfolder's)"]),
    ("a function-like macro of another header opens another folder's namespace",
     {"src/base/ns.h": "#define SENTREL_OPEN(a, b) \\\n  namespace sentrel::a::b {\n",
      "src/agent/opened.cc": '#include "base/ns.h"\nSENTREL_OPEN(metrics, push)\n'
                             'int Pushed() { return 1; }\n}\n'}, None,
     ["src/agent/opened.cc:2: opens namespace sentrel::metrics::push; the files of src/agent "
      "take sentrel::agent (or a namespace nested in it, not a subfolder's)"]),
    ("a header's using-directive at namespace scope",
     {"src/agent/uses.h": "namespace sentrel::agent {\nusing namespace ::sentrel::db;\n}\n"},
     None,
     ["src/agent/uses.h:2: using namespace ::sentrel::db at namespace scope in a header, which "
      "reaches every file that includes it; name it in full or use it inside a function"]),
    ("a header's using-directive in the global namespace",
     {"src/db/chrono.h": "#include <chrono>\nusing namespace std::chrono_literals;\n"}, None,
     ["src/db/chrono.h:2: using namespace std::chrono_literals at namespace scope in a header, "
      "which reaches every file that includes it; name it in full or use it inside a function"]),
    ("a comment names a header of a folder that is gone",
     {"src/metrics/gone.h": "// Each database's unit (database/unit.h) serves it.\n"}, None,
     ["src/metrics/gone.h:1: a comment names database/unit.h, which is in no folder of the "
      "file's, of src/ or of the generated code"]),
    ("a comment names a folder of src/ that is gone",
     {"src/metrics/moved.cc": "int x;\n/* Moved here from\n   src/database/metrics/. */\n"}, None,
     ["src/metrics/moved.cc:3: a comment names src/database/metrics, which is in no folder of "
      "the file's, of src/ or of the generated code"]),
    ("a library whose name begins with a subfolder's",
     {}, renamed("sentrel_metrics", "sentrel_metrics_push_registry"),
     ["src/metrics/CMakeLists.txt: library sentrel_metrics_push_registry reads as a target of "
      "src/metrics/push; name what it holds after metrics_, in words that are no folder's"]),
    ("a test whose name begins with a subfolder's",
     {"src/db/oracle/conn.h": "#pragma once\n"}, renamed("db_test", "db_oracle_pool_test"),
     ["src/db/CMakeLists.txt: test db_oracle_pool_test reads as a target of src/db/oracle; name "
      "what it holds after db_, in words that are no folder's"]),
    ("a library whose name reads as another folder's",
     {}, renamed("sentrel_agent", "sentrel_agent_push"),
     ["src/agent/CMakeLists.txt: library sentrel_agent_push reads as a target of a folder push; "
      "name what it holds after agent_, in words that are no folder's"]),
    ("a library named as a proto library outside src/proto",
     {}, renamed("sentrel_log", "sentrel_proto_log"),
     ["src/log/CMakeLists.txt: library sentrel_proto_log is named after another folder; the "
      "libraries of src/log are sentrel_log or sentrel_log_<what>"]),
    ("a carried library and test without the word carried",
     {"src/carried/schema/rows.h": "#pragma once\n", "src/carried/schema/rows.cc": "\n",
      "src/carried/schema/rows_test.cc": "\n"},
     lambda ts: ts.extend([
         target("sentrel_schema_table_rows", ts[0]["source_dir"] + "/../carried/schema",
                ["rows.cc", "rows.h"]),
         target("schema_table_rows_test", ts[0]["source_dir"] + "/../carried/schema",
                ["rows_test.cc"], ["sentrel_schema_table_rows"], kind="EXECUTABLE",
                test=True)]),
     ["src/carried/schema/CMakeLists.txt: library sentrel_schema_table_rows is named after "
      "another folder; the libraries of src/carried/schema are sentrel_carried_schema or "
      "sentrel_carried_schema_<what>",
      "src/carried/schema/CMakeLists.txt: test schema_table_rows_test is named after another "
      "folder; the tests of src/carried/schema are carried_schema_test or "
      "carried_schema_<what>_test"]),
    ("include outside the link closure", {"src/agent/extra.h": '#include "db/pool.h"\n'}, None,
     ["src/agent/extra.h:1: includes db/pool.h owned by target sentrel_db, not in the link "
      "closure of sentrel_agent"]),
]


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self.fresh_tree()

    def fresh_tree(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name

    def write(self, files):
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)

    def plant(self, planted_files=None, planted_links=None):
        """The clean tree with the faults planted; the arguments of the
        check for it."""
        self.write(FILES)
        self.write(planted_files or {})
        ts = targets(self.root)
        if planted_links:
            planted_links(ts)
        data = {"include_root": os.path.join(self.root, "src"),
                "generated_root": os.path.join(self.root, "build", "proto_gen"),
                "targets": ts}
        json_path = os.path.join(self.root, "build", "include_check_targets.json")
        with open(json_path, "w", encoding="utf-8") as f:
            json.dump(data, f)
        ranks_path = os.path.join(self.root, "ranks")
        with open(ranks_path, "w", encoding="utf-8") as f:
            f.write("# lowest first\n" + "\n".join(RANKS) + "\n")
        return ["--ranks", ranks_path, json_path]

    def run_check(self, planted_files=None, planted_links=None):
        args = self.plant(planted_files, planted_links)
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = check_includes.main([SCRIPT] + args)
        return status, out.getvalue().splitlines()

    def test_clean_tree_passes(self):
        result = subprocess.run([sys.executable, SCRIPT] + self.plant(), capture_output=True,
                                text=True, check=False)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.returncode, 0)

    def test_each_planted_fault_fails_with_its_message(self):
        for name, files, link_edit, expected in FAULTS:
            with self.subTest(name):
                self.fresh_tree()
                status, lines = self.run_check(files, link_edit)
                self.assertEqual(status, 1, lines)
                for line in expected:
                    self.assertIn(line, lines)

    def test_fixtures_and_tests_may_include_carried_code(self):
        status, lines = self.run_check({
            "src/testing/fake_builder.h": '#include "carried/builders.h"\n',
            "src/db/pool_carried_test.cc": '#include "carried/builders.h"\n'})
        self.assertEqual([l for l in lines if "no production code outside" in l], [])

    def test_rank_table_naming_a_directory_twice_is_refused(self):
        ranks = os.path.join(self.root, "twice")
        self.write({"twice": "base\nlog\nbase\n"})
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status = check_includes.main([SCRIPT, "--ranks", ranks, "x.json"])
        self.assertEqual(status, 2)
        self.assertIn("ranked twice: base", err.getvalue())


if __name__ == "__main__":
    unittest.main()
