#!/usr/bin/env python3
"""Tests of scripts/check-architecture: each drift planted in the tour of
this repository is found, with its message."""

import importlib.machinery
import importlib.util
import os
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
     "start-up table: 'metrics server' is gated on general.metrics.port, the table says "
     "'`general.metrics.push.port` > 0'"),
    ("a gate loses the server",
     "| 24 | dispatcher: `Start` | server, `dispatcher.enabled` |",
     "| 24 | dispatcher: `Start` | `dispatcher.enabled` |",
     "start-up table: 'dispatcher' is gated on server, dispatcher.enabled, the table says "
     "'`dispatcher.enabled`'"),
    ("a gate names another provider",
     "| 14 | application-database pool | server, provider `appdb` |",
     "| 14 | application-database pool | server, provider `aws` |",
     "start-up table: 'application-database pool' is gated on server, provider appdb, the "
     "table says 'server, provider `aws`'"),
    ("a component path that moved",
     "probe server (`platform/probes`)", "probe server (`platform/probe`)",
     "start-up table: 'probe server' names src/platform/probe, which does not exist"),
    ("the second path of a component",
     "(`schema/provider`, `schema/exporter`)", "(`schema/provider`, `schema/export`)",
     "start-up table: 'schema export' names src/schema/export, which does not exist"),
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


class CheckArchitectureTest(unittest.TestCase):
    def test_each_planted_drift_is_found(self):
        clean = set(check_architecture.tour_findings(ROOT, TOUR))
        for name, old, new, expected in DRIFTS:
            with self.subTest(name):
                self.assertIn(old, TOUR, "the tour no longer holds the text to plant in")
                found = set(check_architecture.tour_findings(ROOT, TOUR.replace(old, new, 1)))
                self.assertIn(expected, found - clean)

    def test_drifts_planted_together_are_all_found(self):
        text = TOUR
        for _, old, new, _ in DRIFTS:
            text = text.replace(old, new, 1)
        found = set(check_architecture.tour_findings(ROOT, text))
        for name, _, _, expected in DRIFTS:
            self.assertIn(expected, found, name)


if __name__ == "__main__":
    unittest.main()
