"""Shared helpers of the module's tests: the module, a scratch directory,
the expected-error check and the run's time factor."""
import os
import shutil
import tempfile
import unittest

import qdcore._qdcore as qd


def _time_scale():
    """How much slower than an idle machine this run may be, read as the
    C++ tests read it: QUEND_TEST_TIME_SCALE, a whole number from 1 to 20,
    1 when unset or unreadable."""
    text = os.environ.get("QUEND_TEST_TIME_SCALE", "")
    if not text.isdigit() or int(text) < 1:
        return 1
    return min(int(text), 20)


TIME_SCALE = _time_scale()


def scaled(bound):
    """A bound on a wait (seconds or milliseconds), stretched by the run's
    factor: tests wait for states, and only the bound on that wait stays."""
    return bound * TIME_SCALE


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
