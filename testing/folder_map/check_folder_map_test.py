#!/usr/bin/env python3
"""Runs check_folder_map on small trees: a sound one passes, each fault is named."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_folder_map")

TOP = """# Top

| folder | what it holds | its README |
|---|---|---|
| `room/` | the room (`parts/`, `include/kovrane/room/a.h`) | [room/README.md](room/README.md) |
| `tools/` | tools | |
"""
ROOM = """# Room

| folder | job |
|---|---|
| `parts/` | the parts |
"""
SOUND = {
    "README.md": TOP,
    "room/README.md": ROOM,
    "room/parts/CMakeLists.txt": "",
    "room/include/kovrane/room/a.h": "",
    "tools/x": "",
    "build/default/stray/CMakeLists.txt": "",
}


def tree(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class CheckFolderMapTest(unittest.TestCase):
    def run_checker(self, changes):
        files = dict(SOUND)
        files.update(changes)
        with tempfile.TemporaryDirectory() as root:
            tree(root, {k: v for k, v in files.items() if v is not None})
            result = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return result.returncode, result.stderr

    def test_sound_tree_passes(self):
        self.assertEqual(self.run_checker({}), (0, ""))

    def test_each_fault_is_named(self):
        cases = [
            ("a row's folder is gone", {"tools/x": None},
             "README.md: the folder tools/ does not exist"),
            ("a folder a row names is gone", {"room/include/kovrane/room/a.h": None},
             "names include/kovrane/room/a.h, which does not exist"),
            ("a linked README is gone", {"README.md": TOP.replace("room/README.md)", "room/READ.md)")},
             "links room/READ.md, which does not exist"),
            ("a top folder has no row", {"extra/a.txt": ""}, "README.md: no row names the folder extra/"),
            ("a room's library has no row", {"room/more/CMakeLists.txt": ""},
             "room/README.md: no row names the folder more/"),
            ("a room's row is stale", {"room/README.md": ROOM + "| `gone/` | was here |\n"},
             "room/README.md: the folder gone/ does not exist"),
        ]
        for what, changes, fault in cases:
            with self.subTest(what):
                code, errors = self.run_checker(changes)
                self.assertEqual(code, 1)
                self.assertIn(fault, errors)


if __name__ == "__main__":
    unittest.main()
