"""The module's outer contract: its docstring, the capsule judged before any
other argument is converted, and what a malformed member entry raises."""
import qdcore._qdcore as qd
from support import ScratchCase

DOCSTRING = "Thin native binding over the quendalog C ABI."


class Module(ScratchCase):
    def test_docstring(self):
        self.assertEqual(qd.__doc__, DOCSTRING)


# Each function with arguments whose conversion fails: a list for a params
# tuple, a ragged batch, a search option of the wrong type. The capsule is
# judged first, so none of these failures is ever seen on a wrong or closed
# capsule.
BAD_INPUTS = [
    ("query", "connection", lambda c: qd.query(c, "select ?", [1])),
    ("exec", "connection", lambda c: qd.exec(c, "select ?", (object(),))),
    ("live_exec", "connection", lambda c: qd.live_exec(c, "select ?", [1])),
    ("tx_exec", "transaction", lambda c: qd.tx_exec(c, "select ?", (2**63,))),
    ("remote_exec", "remote", lambda c: qd.remote_exec(c, "select ?", [1])),
    ("remote_exec_batch", "remote", lambda c: qd.remote_exec_batch(c, "select ?", ((1,), ()))),
    ("remote_query", "remote", lambda c: qd.remote_query(c, "select ?", {}, 0, 0)),
    ("search", "connection", lambda c: qd.search(c, fts_table="f", text="x", candidate_count="many")),
    ("remote_search", "remote", lambda c: qd.remote_search(c, fts_table="f", text="x", embedding=object())),
]

CLOSED = {
    "connection": "connection handle is closed",
    "transaction": "transaction handle is closed",
    "remote": "remote handle is closed",
}


class CapsuleFirst(ScratchCase):
    def setUp(self):
        super().setUp()
        self.address = "unix:" + self.path("m.sock")
        self.cluster = qd.cluster_open(self.path("member"), 1, ((1, self.address, 0),), None, None, None, None,
                                       None, 0, False)
        self.addCleanup(qd.cluster_close, self.cluster)

    def capsules(self, closed):
        """One capsule of each kind, all open or all closed."""
        db = qd.open(self.path("db-closed" if closed else "db"))
        self.addCleanup(qd.close, db)
        tx = qd.begin(db)
        self.addCleanup(qd.tx_close, tx)
        remote = qd.remote_open((self.address,), None, None, None, None, False, 0, 0, 0, None, 0)
        self.addCleanup(qd.remote_close, remote)
        if closed:
            qd.tx_close(tx)
            qd.close(db)
            qd.remote_close(remote)
        return {"connection": db, "transaction": tx, "remote": remote}

    def test_a_closed_capsule_is_refused_before_any_input_is_converted(self):
        capsules = self.capsules(closed=True)
        for name, kind, call in BAD_INPUTS:
            with self.subTest(name):
                self.assertQdError((2, 4, CLOSED[kind]), call, capsules[kind])

    def test_a_capsule_of_another_kind_is_refused_before_any_input_is_converted(self):
        capsules = self.capsules(closed=False)
        for name, kind, call in BAD_INPUTS:
            others = [capsules[k] for k in capsules if k != kind] + [self.cluster, "not a capsule"]
            for other in others:
                with self.subTest(name, given=other):
                    with self.assertRaises(ValueError):
                        call(other)

    def test_the_right_open_capsule_then_converts(self):
        # The same inputs on the right open capsule fail in their conversion.
        capsules = self.capsules(closed=False)
        for name, kind, call in BAD_INPUTS:
            with self.subTest(name):
                with self.assertRaises((qd._QdError, TypeError, OverflowError)) as caught:
                    call(capsules[kind])
                if isinstance(caught.exception, qd._QdError):
                    self.assertNotIn("closed", caught.exception.message)


class ClusterOpenMembers(ScratchCase):
    def test_an_entry_that_is_not_a_tuple_is_a_type_error(self):
        address = "unix:" + self.path("m.sock")
        rows = [
            ("a list", [1, address, 0]),
            ("None", None),
            ("an int", 1),
            ("a string", "1," + address + ",0"),
        ]
        for name, entry in rows:
            with self.subTest(name):
                with self.assertRaises(TypeError):
                    qd.cluster_open(self.path("d"), 1, (entry,), None, None, None, None, None, 0, False)
                with self.assertRaises(TypeError):
                    qd.cluster_open(self.path("d"), 1, ((1, address, 0), entry), None, None, None, None, None, 0,
                                    False)
