"""Embedded members and remote clients from Python, on a one-member cluster
over a Unix socket in a temporary directory."""
import json
import os
import threading
import time

import qdcore._qdcore as qd
from support import ScratchCase, scaled

START_FAILED = "cluster member failed to start (bad options, locked directory, or startup timeout)"
REMOTE_FAILED = ("remote open failed (invalid options, unreachable seeds, authentication failure, or database "
                 "identity mismatch)")


class OneMember(ScratchCase):
    def setUp(self):
        super().setUp()
        self.address = "unix:" + self.path("m.sock")
        self.cluster = qd.cluster_open(self.path("data"), 1, ((1, self.address, 0),), None, None, None, None, None,
                                       scaled(10000), False)
        self.addCleanup(qd.cluster_close, self.cluster)

    def remote(self):
        remote = qd.remote_open((self.address,), None, None, None, None, False, 0, scaled(5000), scaled(10000), None,
                                0)
        self.addCleanup(qd.remote_close, remote)
        return remote

    def test_cluster_call_and_state(self):
        status = json.loads(qd.cluster_call(self.cluster, '{"op":"status"}', False))
        self.assertTrue(status["ok"])
        self.assertEqual(qd.cluster_state(self.cluster), (0, ""))
        qd.cluster_close(self.cluster)
        self.assertEqual(qd.cluster_state(self.cluster), (2, ""))
        self.assertQdError((4, 7, "local cluster member is stopped"), qd.cluster_call, self.cluster, "{}", False)
        self.assertIsNone(qd.cluster_close(self.cluster))

    def test_every_remote_function(self):
        r = self.remote()
        self.assertEqual(qd.remote_exec(r, "create table t(id integer primary key, v)", ())[0], 0)
        changes, rowid, replayed = qd.remote_exec(r, "insert into t(v) values (?)", ("a",))
        self.assertEqual((changes, replayed), (1, False))
        self.assertIn(rowid, (1, None))
        self.assertEqual(qd.remote_exec_batch(r, "insert into t(v) values (?)", (("b",), ("c",)))[0], 2)
        for level in (0, 1, 2):
            with self.subTest(level=level):
                columns, rows = qd.remote_query(r, "select v from t order by id", (), level, 0)
                self.assertEqual((columns, rows), (("v",), (("a",), ("b",), ("c",))))
        self.assertTrue(json.loads(qd.remote_status_json(r))["ok"])
        self.assertQdError((2, 4, "no pending write"), qd.remote_resolve_pending, r)
        with self.assertRaises(qd._QdError):
            qd.remote_search(r, fts_table="missing", text="x")

    def test_caller_mistakes_are_refused_at_once(self):
        r = self.remote()
        qd.remote_exec(r, "create table t(a)", ())
        rows = [
            ("a value short", "insert into t values (?)", (), "ParameterCountMismatch"),
            ("a value too many", "insert into t values (1)", (1,), "ParameterCountMismatch"),
            ("blank", "  ", (), "the SQL text holds no statement"),
        ]
        for name, sql, values, message in rows:
            with self.subTest(name):
                self.assertQdError((2, 4, message), qd.remote_exec, r, sql, values)
                self.assertEqual(qd.remote_exec(r, "insert into t values (?)", (1,))[0], 1)
        self.assertQdError((2, 4, "no pending write"), qd.remote_resolve_pending, r)

    def test_a_write_of_several_statements_is_refused(self):
        r = self.remote()
        qd.remote_exec(r, "create table t(v)", ())
        two = "insert into t values (1); delete from t"
        rows = [("exec", lambda: qd.remote_exec(r, two, ())),
                ("batch row", lambda: qd.remote_exec_batch(r, "insert into t values (?); delete from t",
                                                           ((1,), (2,))))]
        for name, call in rows:
            with self.subTest(name):
                error = self.assertQdError((1, 9), call)
                self.assertIn("exec_script", error.message)
        self.assertEqual(qd.remote_query(r, "select count(*) from t", (), 2, 0)[1], ((0,),))
        self.assertEqual(qd.remote_exec(r, "insert into t values (3);  -- done", ())[0], 1)

    def test_a_text_without_a_statement_answers_as_locally(self):
        r = self.remote()
        self.assertQdError((2, 4, "the SQL text holds no statement"), qd.remote_exec, r, "", ())
        self.assertQdError((2, 4, "the SQL text holds no statement"), qd.remote_query, r, " -- x", (), 2, 0)

    def test_stored_text_that_is_not_utf8_reads_as_bytes(self):
        r = self.remote()
        qd.remote_exec(r, "create table u(v text)", ())
        qd.remote_exec(r, "insert into u values (cast(x'c3' as text)), ('ok')", ())
        self.assertEqual(qd.remote_query(r, "select v from u order by rowid", (), 1, 0),
                         (("v",), ((b"\xc3",), ("ok",))))

    def test_batch_row_refusals(self):
        r = self.remote()
        rows = [
            ("ragged", ((1, "a"), (2,)), "batch rows must all have the same length"),
            ("empty", (), "batch rows must be a non-empty tuple of tuples"),
            ("not tuples", ([1],), "batch rows must be a non-empty tuple of tuples"),
            ("a later row a list", ((1,), [2]), "batch rows must be a non-empty tuple of tuples"),
        ]
        for name, value, message in rows:
            with self.subTest(name):
                self.assertQdError((2, 4, message), qd.remote_exec_batch, r, "select ?", value)

    def test_remote_open_refusals(self):
        rows = [
            ("no seeds", ((), None), (2, 4, "seeds must be a non-empty tuple of strings")),
            ("a 15-byte database id", ((self.address,), b"x" * 15),
             (2, 4, "expected_database_id must be exactly 16 bytes")),
            ("another database", ((self.address,), b"\x01" * 16), (3, 6, REMOTE_FAILED)),
        ]
        for name, (seeds, expected), error in rows:
            with self.subTest(name):
                self.assertQdError(error, qd.remote_open, seeds, None, None, None, None, False, 0, 0, 0, expected, 0)
        self.assertRaises(TypeError, qd.remote_open, (self.address,), None, None, None, None, False, 0, 0, 0, "x", 0)

    def test_remote_close_during_a_query(self):
        r = qd.remote_open((self.address,), None, None, None, None, False, 0, scaled(5000), scaled(10000), None, 0)
        result = {}
        started = threading.Event()
        query = ("with recursive c(x) as (select 1 union all select x + 1 from c where x < 3000000) "
                 "select count(*) from c")

        def reader():
            started.set()
            try:
                result["rows"] = qd.remote_query(r, query, (), 0, 0)
            except qd._QdError as e:  # a member limit may refuse it; the point is no crash
                result["error"] = e

        t = threading.Thread(target=reader)
        t.start()
        self.assertTrue(started.wait(scaled(30)))
        # Most likely mid-query by now; what is checked holds whenever the
        # close comes.
        time.sleep(0.1)
        qd.remote_close(r)
        self.assertQdError((2, 4, "remote handle is closed"), qd.remote_query, r, "select 1", (), 0, 0)
        t.join(scaled(120))
        self.assertFalse(t.is_alive())
        self.assertTrue("rows" in result or "error" in result)


class ClusterOpen(ScratchCase):
    def test_bad_options(self):
        rows = [
            ("no members", ()),
            ("node not a member", ((2, "unix:" + "/tmp/x.sock", 0),)),
            ("a relative socket", ((1, "unix:x.sock", 0),)),
        ]
        for name, members in rows:
            with self.subTest(name):
                self.assertQdError((2, 4, START_FAILED), qd.cluster_open, self.path("d"), 1, members, None, None,
                                   None, None, None, 0, False)
        self.assertQdError((2, 4, "members must be a tuple of (id, address, role)"), qd.cluster_open,
                           self.path("d"), 1, [(1, "unix:/tmp/x", 0)], None, None, None, None, None, 0, False)
