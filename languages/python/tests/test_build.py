"""How the module is built and loaded: the stable ABI file, no libpython,
and SQLite's own Python module beside it in one interpreter."""
import os
import subprocess
import sys
import unittest

import qdcore._qdcore as qd


class Build(unittest.TestCase):
    def test_the_file_is_the_stable_abi_module_without_libpython(self):
        path = qd.__file__
        self.assertTrue(path.endswith(os.path.join("qdcore", "_qdcore.abi3.so")), path)
        linked = subprocess.run(["ldd", path], capture_output=True, text=True, timeout=60).stdout
        self.assertNotIn("libpython", linked)
        self.assertIn("libquendalog.so", linked)

    def test_sqlite3_before_and_after(self):
        script = (
            "import sqlite3, tempfile\n"
            "a = sqlite3.connect(':memory:').execute('select sqlite_version()').fetchone()[0]\n"
            "import qdcore._qdcore as qd\n"
            "with tempfile.TemporaryDirectory(prefix='qdcore-') as root:\n"
            "    db = qd.open(root + '/db')\n"
            "    assert qd.query(db, 'select sqlite_version()', ())[1][0][0] == '3.50.4'\n"
            "    qd.close(db)\n"
            "b = sqlite3.connect(':memory:').execute('select sqlite_version()').fetchone()[0]\n"
            "assert a == b, (a, b)\n"
            "print('ok')\n")
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                             env=dict(os.environ))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.strip(), "ok")

    def test_version_and_error_type(self):
        self.assertEqual(qd.version(), "0.7.0")
        self.assertEqual(qd._QdError.__module__, "qdcore._qdcore")
        self.assertTrue(issubclass(qd._QdError, Exception))
        self.assertEqual(qd._QdError.__doc__, "Native quendalog error carrying code, category, and message.")
