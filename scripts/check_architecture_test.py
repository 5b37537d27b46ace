#!/usr/bin/env python3
"""Tests of scripts/check-architecture: each drift planted in the tour of
this repository is found, with its message."""

import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCRIPT = os.path.join(HERE, "check-architecture")


def load_script():
    loader = importlib.machinery.SourceFileLoader("check_architecture", SCRIPT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


check_architecture = load_script()

with open(os.path.join(ROOT, "docs/ARCHITECTURE.md"), encoding="utf-8") as f:
    TOUR = f.read()

# (what drifts, the text replaced, its replacement, the finding expected)
DRIFTS = [
    ("a gate names another key",
     "| 1 | metrics server | `general.metrics.port` > 0 |",
     "| 1 | metrics server | `general.metrics.push.port` > 0 |",
     "start-up table: 'metrics server' is gated on `general.metrics.port` > 0, the table says "
     "'`general.metrics.push.port` > 0'"),
    ("a gate's comparison turned",
     "| 1 | metrics server | `general.metrics.port` > 0 |",
     "| 1 | metrics server | `general.metrics.port` = 0 |",
     "start-up table: 'metrics server' is gated on `general.metrics.port` > 0, the table says "
     "'`general.metrics.port` = 0'"),
    ("a gate loses the server",
     "| 24 | dispatcher: `Start` | server, `dispatcher.enabled` |",
     "| 24 | dispatcher: `Start` | `dispatcher.enabled` |",
     "start-up table: 'dispatcher' is gated on server, `dispatcher.enabled`, the table says "
     "'`dispatcher.enabled`'"),
    ("a gate's negation dropped",
     "| 6 | on-premises metrics (`metrics/onprem`) | no server, `general.metrics.push.enabled` |",
     "| 6 | on-premises metrics (`metrics/onprem`) | server, `general.metrics.push.enabled` |",
     "start-up table: 'on-premises metrics' is gated on no server, "
     "`general.metrics.push.enabled`, the table says 'server, `general.metrics.push.enabled`'"),
    ("a gate names another provider",
     "| 14 | application-database pool | server, provider `appdb` |",
     "| 14 | application-database pool | server, provider `aws` |",
     "start-up table: 'application-database pool' is gated on server, provider `appdb`, the "
     "table says 'server, provider `aws`'"),
    ("a gate's or turned and",
     "| server, provider `appdb` or `aws` |", "| server, provider `appdb` and `aws` |",
     "start-up table: 'service-database pool' is gated on server, provider `appdb` or `aws`, "
     "the table says 'server, provider `appdb` and `aws`'"),
    ("a component path that moved",
     "probe server (`platform/probes`)", "probe server (`platform/probe`)",
     "start-up table: 'probe server' names src/platform/probe, which does not exist"),
    ("the second path of a component",
     "(`schema/provider`, `schema/exporter`)", "(`schema/provider`, `schema/export`)",
     "start-up table: 'schema export' names src/schema/export, which does not exist"),
    ("a component's path that its entry does not use",
     "| 9 | server connections (`agent/server_connection.cc`) |",
     "| 9 | server connections (`agent/kubernetes_access.cc`) |",
     "start-up table: 'server connections' names src/agent/kubernetes_access.cc, which its "
     "entry does not use"),
    ("a layer's description",
     "| 2 | `log` | the process-wide structured logger |",
     "| 2 | `log` | the logger |",
     "layers table: log holds 'the logger', the layering check says 'the process-wide "
     "structured logger'"),
    ("a folder the Directories item names",
     "`exporter`: the exporter;", "`export`: the exporter;",
     "directories: schema names a folder export, which src/schema does not hold"),
    ("a library folder left out",
     "`tables`: one database's table-schema streaming.", "one database's table-schema streaming.",
     "directories: src/schema/tables is not named in the item of schema"),
    ("a directory without its item",
     "- `workpool`:", "- workpool:",
     "directories: src/workpool has no item"),
]

# Two components' paths swapped: each exists, neither is its entry's.
SWAPPED = (("webhook (`kube/webhook`)", "webhook (`inventory`)"),
           ("batch exporter (`inventory`)", "batch exporter (`kube/webhook`)"))
SWAPPED_FINDINGS = [
    "start-up table: 'webhook' names src/inventory, which its entry does not use",
    "start-up table: 'ingestion' names src/kube/webhook, which its entry does not use"]

COMPONENTS = "src/agent/commands.cc"
# (what drifts in the code, its text, its replacement, the finding expected):
# the tour stays as it is.
CODE_DRIFTS = [
    ("a negation dropped",
     "return !c.general.metrics.usage.company_code.empty();",
     "return c.general.metrics.usage.company_code.empty();",
     "start-up table: 'usage telemetry' is gated on not `general.metrics.usage.company_code`, "
     "the table says '`general.metrics.usage.company_code`'"),
    ("a comparison turned",
     "return c.general.metrics.port > 0;", "return c.general.metrics.port == 0;",
     "start-up table: 'metrics server' is gated on `general.metrics.port` = 0, the table says "
     "'`general.metrics.port` > 0'"),
    ("an or turned and",
     'return c.agent.RunsProvider("appdb") || c.agent.RunsProvider("aws");',
     'return c.agent.RunsProvider("appdb") && c.agent.RunsProvider("aws");',
     "start-up table: 'service-database pool' is gated on server, provider `appdb`, provider "
     "`aws`, the table says 'server, provider `appdb` or `aws`'"),
]


def tree_with(path, text):
    """A tree that is this repository's but for `path` (under src/agent),
    which holds `text`; removed at exit of the returned context."""
    tmp = tempfile.TemporaryDirectory()
    src = os.path.join(tmp.name, "src")
    os.makedirs(os.path.join(src, "agent"))
    for name in os.listdir(os.path.join(ROOT, "src")):
        if name != "agent":
            os.symlink(os.path.join(ROOT, "src", name), os.path.join(src, name))
    for name in os.listdir(os.path.join(ROOT, "src/agent")):
        if os.path.join("src/agent", name) != path:
            os.symlink(os.path.join(ROOT, "src/agent", name), os.path.join(src, "agent", name))
    with open(os.path.join(tmp.name, path), "w", encoding="utf-8") as f:
        f.write(text)
    return tmp


class CheckArchitectureTest(unittest.TestCase):
    def test_each_planted_drift_is_found(self):
        clean = set(check_architecture.tour_findings(ROOT, TOUR))
        for name, old, new, expected in DRIFTS:
            with self.subTest(name):
                self.assertIn(old, TOUR, "the tour no longer holds the text to plant in")
                found = set(check_architecture.tour_findings(ROOT, TOUR.replace(old, new, 1)))
                self.assertIn(expected, found - clean)

    def test_drifts_planted_together_are_all_found(self):
        text, planted = TOUR, []
        for name, old, new, expected in DRIFTS:
            if old in text:  # another drift of the same row may have taken it
                text = text.replace(old, new, 1)
                planted.append((name, expected))
        found = set(check_architecture.tour_findings(ROOT, text))
        for name, expected in planted:
            self.assertIn(expected, found, name)

    def test_two_components_with_their_paths_swapped_are_both_found(self):
        text = TOUR
        for old, new in SWAPPED:
            self.assertIn(old, TOUR, "the tour no longer holds the text to plant in")
            text = text.replace(old, new, 1)
        found = set(check_architecture.tour_findings(ROOT, text))
        for expected in SWAPPED_FINDINGS:
            self.assertIn(expected, found)

    def test_each_gate_drifting_in_the_code_is_found(self):
        with open(os.path.join(ROOT, COMPONENTS), encoding="utf-8") as f:
            code = f.read()
        for name, old, new, expected in CODE_DRIFTS:
            with self.subTest(name):
                self.assertIn(old, code, "the code no longer holds the text to plant in")
                with tree_with(COMPONENTS, code.replace(old, new, 1)) as root:
                    found = set(check_architecture.tour_findings(root, TOUR))
                self.assertIn(expected, found)

    def test_the_tour_of_this_tree_passes(self):
        self.assertEqual(check_architecture.tour_findings(ROOT, TOUR), [])


if __name__ == "__main__":
    unittest.main()
