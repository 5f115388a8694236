#!/usr/bin/env python3
"""scripts/check-layers on scratch copies of the tree: the tree as it is passes, and each
include that once closed a cycle, added back, fails it with the cycle named."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECKER = ROOT / "scripts/check-layers"


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="check-layers-"))
        self.addCleanup(shutil.rmtree, self.scratch)
        for part in ("src", "docs", "cmake"):
            shutil.copytree(ROOT / part, self.scratch / part)
        shutil.copy(ROOT / "CMakeLists.txt", self.scratch / "CMakeLists.txt")

    def run_checker(self):
        done = subprocess.run([sys.executable, str(CHECKER), "--root", str(self.scratch)],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout

    def add_include(self, file, header):
        path = self.scratch / file
        path.write_text(f'#include "{header}"\n' + path.read_text())

    def test_the_tree_as_it_is_passes(self):
        status, out = self.run_checker()
        self.assertEqual(status, 0, out)

    def test_each_cycle_added_back_fails(self):
        cases = [
            # The tray calling start-up: the tray target and the app target include each other.
            ("src/desktop/tray.cpp", "app/daemon.hpp",
             ["tray (tarvion_tray) may not include app's headers",
              "cycle between folders: app"]),
            # The dashboard API reaching back into the front end that registers it.
            ("src/web/dashboard_api.cpp", "web/http_server.hpp",
             ["cycle between modules: src/web/dashboard_api (src/web/dashboard_api.cpp:1) -> src/web/http_server"]),
            # The light client's core reaching into the server built on it.
            ("src/light_client/client.cpp", "light_client/rpc_server.hpp",
             ["cycle between modules: src/light_client/client (src/light_client/client.cpp:1) -> "
              "src/light_client/rpc_server"]),
            # A part of the server's templates reaching a module built on the server: the
            # part counts as the server's own.
            ("src/platform/impl/session.hpp", "platform/http_adapter.hpp",
             ["cycle between modules: src/platform/http_adapter (src/platform/http_adapter.hpp:",
              "-> src/platform/server (src/platform/impl/session.hpp:1) -> src/platform/http_adapter"]),
        ]
        for file, header, expected in cases:
            with self.subTest(file=file, header=header):
                self.setUp()
                self.add_include(file, header)
                status, out = self.run_checker()
                self.assertEqual(status, 1, out)
                for text in expected:
                    self.assertIn(text, out)

    def test_files_and_rows_outside_the_rules_fail(self):
        ipfs_row = "| ipfs (`tarvion_ipfs`) | `src/ipfs/` | names, config, eth client, eth, crypto, platform |"
        config_row = "| config (`tarvion_config`) | `src/config/` | platform |"
        cases = [
            # A flat file of src/ belongs to no row.
            ("src/flat.cpp", None, '#include "names/ens.hpp"\n',
             "src/flat.cpp: no row of docs/architecture.md holds this file"),
            # A row naming a row without the rows that one names: its include tree would leak.
            ("docs/architecture.md", ipfs_row, ipfs_row.replace("eth client, eth, crypto", "eth client, crypto"),
             "ipfs may include names, which may include eth: name them in ipfs's row too"),
            # Two rows that may include each other.
            ("docs/architecture.md", config_row, config_row.replace("platform", "certs, platform"),
             "docs/architecture.md: the rows certs -> config -> certs form a cycle"),
            # GTK outside the tray.
            ("src/desktop/gas.cpp", "#include", "#include <gtk/gtk.h>\n#include",
             "src/desktop/gas.cpp:1: #include <gtk/gtk.h>: GTK belongs to the tray alone"),
        ]
        for file, old, new, expected in cases:
            with self.subTest(expected=expected):
                self.setUp()
                path = self.scratch / file
                text = path.read_text() if old else ""
                self.assertTrue(old is None or old in text, old)
                path.write_text(text.replace(old, new, 1) if old else new)
                status, out = self.run_checker()
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)

if __name__ == "__main__":
    unittest.main()
