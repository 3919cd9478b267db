"""Shared helpers of the module's tests: the module, a scratch directory and
the expected-error check."""
import os
import shutil
import tempfile
import unittest

import qdcore._qdcore as qd


class ScratchCase(unittest.TestCase):
    """A test with its own temporary directory, removed afterwards."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qdcore-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def path(self, name):
        return os.path.join(self.root, name)

    def open_db(self, name="db"):
        db = qd.open(self.path(name))
        self.addCleanup(qd.close, db)
        return db

    def assertQdError(self, expected, call, *args, **kwargs):
        """expected: (code, category) or (code, category, message)."""
        with self.assertRaises(qd._QdError) as caught:
            call(*args, **kwargs)
        error = caught.exception
        self.assertEqual((error.code, error.category), tuple(expected[:2]), error.message)
        if len(expected) > 2:
            self.assertEqual(error.message, expected[2])
        self.assertEqual(error.args, (error.message,))
        return error
