"""The local database functions: parameters, cells, capsules, transactions,
sessions, savepoints, search and the error texts."""
import gc
import os
import struct
import threading
import time

import qdcore._qdcore as qd
from support import ScratchCase, scaled

UNSUPPORTED = ("unsupported parameter type; supported types are None, bool, int, float, str, bytes, "
               "bytearray, and contiguous memoryview")


class Parameters(ScratchCase):
    def test_values_bind_by_type(self):
        db = self.open_db()
        rows = [
            ("none", None, (None, "null")),
            ("true", True, (1, "integer")),
            ("false", False, (0, "integer")),
            ("int", -(2**63), (-(2**63), "integer")),
            ("float", 2.5, (2.5, "real")),
            ("str", "h\u00e9", ("h\u00e9", "text")),
            ("bytes", b"\x00\xff", (b"\x00\xff", "blob")),
            ("bytearray", bytearray(b"ab"), (b"ab", "blob")),
            ("memoryview", memoryview(b"xyz"), (b"xyz", "blob")),
        ]
        for name, value, expected in rows:
            with self.subTest(name):
                _, got = qd.query(db, "select ?1, typeof(?1)", (value,))
                self.assertEqual(got, (expected,))

    def test_refusals(self):
        db = self.open_db()
        with self.subTest("a list"):
            self.assertQdError((2, 4, "parameters must be passed as a tuple"), qd.query, db, "select ?", [1])
        with self.subTest("unsupported type"):
            self.assertQdError((2, 4, UNSUPPORTED), qd.query, db, "select ?", (object(),))
        with self.subTest("a dict"):
            self.assertQdError((2, 4, UNSUPPORTED), qd.exec, db, "select ?", ({},))
        with self.subTest("2**63"):
            self.assertRaises(OverflowError, qd.query, db, "select ?", (2**63,))
        with self.subTest("an empty tuple passes nothing"):
            self.assertEqual(qd.query(db, "select 7", ()), (("7",), ((7,),)))

    def test_parameter_names(self):
        db = self.open_db()
        for index, expected in [(1, ":a"), (2, "$b"), (3, "")]:
            with self.subTest(index):
                self.assertEqual(qd.statement_parameter_name(db, "select :a, $b, ?", index), expected)

    def test_a_long_name_is_cut_between_characters(self):
        db = self.open_db()
        name = ":" + "\u00e9" * 300
        got = qd.statement_parameter_name(db, "select %s" % name, 1)
        self.assertTrue(name.startswith(got), got)
        self.assertEqual(len(got.encode()), 255)


NO_STATEMENT = "the SQL text holds no statement"


class IntegerRanges(ScratchCase):
    def test_an_integer_outside_its_field_raises_before_anything_runs(self):
        db = self.open_db()
        qd.exec_script(db, "create table t(v)")
        session = qd.session_open(db)
        insert = "insert into t values (1)"
        member = ((1, "unix:" + self.path("m.sock"), 0),)

        def cluster_open(node_id=1, members=member, startup_timeout_ms=0):
            return qd.cluster_open(self.path("member"), node_id, members, None, None, None, None, None,
                                   startup_timeout_ms, False)

        def remote_open(connect=0, operation=0, admission=0):
            return qd.remote_open(("unix:" + self.path("none.sock"),), None, None, None, None, False, 0, connect,
                                  operation, None, admission)

        rows = [
            ("sequence 2**64 + 1", lambda: qd.exec_idempotent(db, session, 2**64 + 1, insert)),
            ("session -1", lambda: qd.exec_idempotent(db, -1, 1, insert)),
            ("retain 2**64", lambda: qd.expire_sessions(db, 2**64)),
            ("savepoint -1", lambda: qd.live_savepoint(db, -1)),
            ("savepoint 2**32", lambda: qd.live_release_savepoint(db, 2**32)),
            ("savepoint -2**32", lambda: qd.live_rollback_to_savepoint(db, -2**32)),
            ("parameter -4294967295", lambda: qd.statement_parameter_name(db, "select :a", -4294967295)),
            ("k 2**32 + 1", lambda: qd.search(db, fts_table="t", text="x", k=2**32 + 1)),
            ("candidate_count -1", lambda: qd.search(db, fts_table="t", text="x", candidate_count=-1)),
            ("freshness_ms -1", lambda: qd.search(db, fts_table="t", text="x", freshness_ms=-1)),
            ("node_id 2**32 + 1", lambda: cluster_open(node_id=2**32 + 1)),
            ("member id -1", lambda: cluster_open(members=((-1, member[0][1], 0),))),
            ("startup_timeout_ms -1", lambda: cluster_open(startup_timeout_ms=-1)),
            # (-1 here waited without end before: it was taken as 2**64 - 1.)
            ("connect_timeout_ms 2**64", lambda: remote_open(connect=2**64)),
            ("operation_timeout_ms 2**64", lambda: remote_open(operation=2**64)),
            ("write_admission_timeout_ms -1", lambda: remote_open(admission=-1)),
        ]
        for name, call in rows:
            with self.subTest(name):
                self.assertRaises(OverflowError, call)
        self.assertEqual(qd.query(db, "select count(*) from t", ())[1], ((0,),))
        self.assertFalse(os.path.exists(self.path("member")))
        # The largest values of the fields reach the C interface.
        self.assertQdError((1, 8), qd.exec_idempotent, db, session, 2**64 - 1, insert)
        self.assertQdError((2, 4, "ParameterCountMismatch"), qd.statement_parameter_name, db, "select :a",
                           2**32 - 1)
        self.assertRaises(TypeError, qd.expire_sessions, db, 1.5)


class Cells(ScratchCase):
    def test_every_type(self):
        db = self.open_db()
        qd.exec_script(db, "create table t(a, b, c, d, e)")
        qd.exec(db, "insert into t values (null, 42, 1.5, 'x', x'0102')", ())
        columns, rows = qd.query(db, "select a, b, c, d, e from t", ())
        self.assertEqual(columns, ("a", "b", "c", "d", "e"))
        self.assertEqual(rows, ((None, 42, 1.5, "x", b"\x01\x02"),))

    def test_text_that_is_not_utf8(self):
        db = self.open_db()
        self.assertQdError((1, 9, "TEXT result is not valid UTF-8"), qd.query, db, "select cast(x'ff' as text)", ())

    def test_describe(self):
        db = self.open_db()
        qd.exec_script(db, "create table t(a)")
        rows = [
            ("select ?, ? from t", (2, 2, True, False)),
            ("insert into t values (1)", (0, 0, False, False)),
            ("select 1; select 2", (0, 1, True, True)),
        ]
        for sql, expected in rows:
            with self.subTest(sql):
                self.assertEqual(qd.describe(db, sql), expected)


class Writes(ScratchCase):
    def test_exec_results_and_returning(self):
        db = self.open_db()
        qd.exec_script(db, "create table t(id integer primary key, v)")
        changes, rowid, replayed, returning = qd.exec(db, "insert into t(v) values (?)", ("a",))
        self.assertEqual((changes, rowid, replayed, returning), (1, 1, False, None))
        changes, rowid, replayed, returning = qd.exec(db, "insert into t(v) values ('b') returning id, v", ())
        self.assertEqual((changes, replayed), (1, False))
        self.assertEqual(returning, (("id", "v"), ((2, "b"),)))
        changes, rowid, _, _ = qd.exec(db, "update t set v = 'c'", ())
        self.assertEqual((changes, rowid), (2, None))

    def test_returning_text_that_is_not_utf8_comes_as_bytes(self):
        # The write has landed when its rows are converted: failing it there
        # would have a retry write it again.
        db = self.open_db()
        qd.exec_script(db, "create table orders(id integer primary key, note text)")
        sql = "insert into orders(note) values (cast(? as text)) returning id, note"
        self.assertEqual(qd.exec(db, sql, (b"caf\xe9",)), (1, 1, False, (("id", "note"), ((1, b"caf\xe9"),))))
        qd.live_begin(db)
        self.assertEqual(qd.live_exec(db, sql, (b"\xff",)), (1, 2, False, (("id", "note"), ((2, b"\xff"),))))
        self.assertEqual(qd.live_commit(db), 1)
        self.assertEqual(qd.query(db, "select count(*) from orders", ())[1], ((2,),))
        # A read of the same text still refuses it.
        self.assertQdError((1, 9, "TEXT result is not valid UTF-8"), qd.query, db, "select note from orders", ())

    def test_a_write_of_several_statements_is_refused(self):
        db = self.open_db()
        qd.exec_script(db, "create table t(v)")
        two = "insert into t values (1); insert into t values (2)"

        def in_transaction():
            qd.live_begin(db)
            try:
                qd.live_exec(db, two, ())
            finally:
                qd.live_rollback(db)

        def in_batch():
            tx = qd.begin(db)
            try:
                qd.tx_exec(tx, "insert into t values (0)", ())
                qd.tx_exec(tx, two, ())
                qd.tx_commit(tx)
            finally:
                qd.tx_close(tx)

        rows = [("exec", lambda: qd.exec(db, two, ())), ("live_exec", in_transaction), ("batch", in_batch)]
        for name, call in rows:
            with self.subTest(name):
                error = self.assertQdError((1, 9), call)
                self.assertIn("exec_script", error.message)
        self.assertEqual(qd.query(db, "select count(*) from t", ())[1], ((0,),))
        # A statement followed by blanks, semicolons and comments is one.
        self.assertEqual(qd.exec(db, "insert into t values (3); -- done\n;", ())[0], 1)
        self.assertEqual(qd.exec_script(db, two), 2)

    def test_a_text_without_a_statement(self):
        db = self.open_db()
        rows = [("exec", qd.exec, ("", ())), ("query", qd.query, ("  ", ())), ("describe", qd.describe, ("",))]
        for name, call, args in rows:
            with self.subTest(name):
                self.assertQdError((2, 4, NO_STATEMENT), call, db, *args)
        qd.live_begin(db)
        self.assertQdError((2, 4, NO_STATEMENT), qd.live_exec, db, "-- nothing", ())
        qd.live_rollback(db)

    def test_idempotent_replay(self):
        db = self.open_db()
        qd.exec_script(db, "create table t(v)")
        session = qd.session_open(db)
        self.assertEqual(qd.exec_idempotent(db, session, 1, "insert into t values (1)"), (1, False))
        self.assertEqual(qd.exec_idempotent(db, session, 1, "insert into t values (1)"), (1, True))
        self.assertEqual(qd.query(db, "select count(*) from t", ())[1], ((1,),))
        self.assertGreaterEqual(qd.expire_sessions(db, 0), 0)

    def test_statement_batches(self):
        db = self.open_db()
        qd.exec_script(db, "create table t(v)")
        tx = qd.begin(db)
        qd.tx_exec(tx, "insert into t values (?)", (1,))
        qd.tx_exec(tx, "insert into t values (?)", (2,))
        self.assertEqual(qd.tx_commit(tx), 2)
        qd.tx_close(tx)
        self.assertIsNone(qd.tx_close(tx))
        self.assertQdError((2, 4, "transaction handle is closed"), qd.tx_exec, tx, "select 1", ())

    def test_savepoints(self):
        db = self.open_db()
        qd.exec_script(db, "create table t(v)")
        qd.live_begin(db)
        self.assertTrue(qd.live_active(db))
        qd.live_exec(db, "insert into t values (1)", ())
        qd.live_savepoint(db, 1)
        qd.live_exec(db, "insert into t values (2)", ())
        qd.live_rollback_to_savepoint(db, 1)
        qd.live_savepoint(db, 2)
        qd.live_exec(db, "insert into t values (3)", ())
        qd.live_release_savepoint(db, 2)
        qd.live_commit(db)
        self.assertFalse(qd.live_active(db))
        self.assertEqual(qd.query(db, "select v from t order by v", ())[1], ((1,), (3,)))
        qd.live_begin(db)
        qd.live_exec(db, "insert into t values (4)", ())
        qd.live_rollback(db)
        self.assertEqual(qd.query(db, "select count(*) from t", ())[1], ((2,),))

    def test_maintenance(self):
        db = self.open_db()
        qd.exec_script(db, "create table t(v); insert into t values (1)")
        self.assertIsNone(qd.snapshot(db))
        self.assertIsNone(qd.integrity_check(db))
        self.assertIsNone(qd.backup(db, self.path("copy.db")))
        self.assertTrue(os.path.getsize(self.path("copy.db")) > 0)
        self.assertRaises(qd._QdError, qd.backup, db, "")


class Search(ScratchCase):
    def setUp(self):
        super().setUp()
        self.db = self.open_db()
        qd.exec_script(self.db, "create virtual table docs using fts5(body)")
        qd.exec(self.db, "insert into docs(rowid, body) values (1, 'red apple'), (2, 'green apple')", ())

    def test_defaults_and_fusion(self):
        for name, kwargs in [("defaults", {}), ("fusion 5 is RRF", {"fusion": 5}), ("DBSF", {"fusion": 1})]:
            with self.subTest(name):
                columns, rows = qd.search(self.db, fts_table="docs", text="apple", **kwargs)
                self.assertEqual(columns, ("item_id", "score"))
                self.assertEqual(len(rows), 2)
        same = qd.search(self.db, fts_table="docs", text="apple", fusion=0)
        self.assertEqual(qd.search(self.db, fts_table="docs", text="apple", fusion=5), same)

    def test_refusals_carry_the_validation_category(self):
        error = self.assertQdError((2, 10), qd.search, self.db)
        self.assertTrue(error.message)
        self.assertQdError((2, 10), qd.search, self.db, fts_table="docs", text="apple", k=0)

    def test_embedding_takes_any_buffer(self):
        embedding = struct.pack("<2f", 0.5, 0.25)
        for value in (embedding, bytearray(embedding), memoryview(embedding)):
            with self.subTest(type(value).__name__):
                with self.assertRaises(qd._QdError) as caught:
                    qd.search(self.db, vec_table="missing", embedding=value)
                self.assertNotEqual(caught.exception.code, 0)


class Capsules(ScratchCase):
    def test_closing_twice_and_calls_after_close(self):
        db = qd.open(self.path("db"))
        self.assertIsNone(qd.close(db))
        self.assertIsNone(qd.close(db))
        self.assertQdError((2, 4, "connection handle is closed"), qd.query, db, "select 1", ())
        self.assertQdError((2, 4, "connection handle is closed"), qd.begin, db)

    def test_wrong_capsule_kind(self):
        db = self.open_db()
        self.assertRaises(ValueError, qd.tx_commit, db)
        self.assertRaises(ValueError, qd.remote_close, db)

    def test_open_failure(self):
        with open(self.path("file"), "w") as f:
            f.write("x")
        error = self.assertQdError((4, 7), qd.open, self.path("file"))
        self.assertEqual(error.message,
                         "cannot open quendalog data directory (it may be locked by another process)")

    def test_a_transaction_outlives_its_collected_connection(self):
        db = qd.open(self.path("db"))
        qd.exec_script(db, "create table t(v)")
        tx = qd.begin(db)
        del db
        gc.collect()
        qd.tx_exec(tx, "insert into t values (1)", ())
        self.assertEqual(qd.tx_commit(tx), 1)
        qd.tx_close(tx)
        del tx
        gc.collect()
        db = self.open_db()
        self.assertEqual(qd.query(db, "select count(*) from t", ())[1], ((1,),))

    def test_a_transaction_after_its_connection_was_closed(self):
        db = qd.open(self.path("db"))
        qd.exec_script(db, "create table t(v)")
        tx = qd.begin(db)
        qd.tx_exec(tx, "insert into t values (1)", ())
        qd.close(db)
        self.assertQdError((2, 4, "transaction handle is closed"), qd.tx_exec, tx, "insert into t values (2)", ())
        self.assertQdError((2, 4, "transaction handle is closed"), qd.tx_commit, tx)
        self.assertIsNone(qd.tx_close(tx))


class ErrorTexts(ScratchCase):
    def test_a_cut_inside_a_character_reads_as_a_replacement(self):
        db = self.open_db()
        probe = self.assertQdError((1, 9), qd.query, db, 'select * from "zz"', ())
        prefix = probe.message.index("zz")
        # A name of one ASCII byte and two-byte characters whose 511-byte cut
        # falls inside a character, whatever the prefix's length.
        name = ("a" if (511 - prefix) % 2 == 0 else "") + "\u00e9" * 400
        error = self.assertQdError((1, 9), qd.query, db, 'select * from "%s"' % name, ())
        self.assertTrue(error.message.endswith("\ufffd"), error.message[-5:])


LONG_QUERY = ("with recursive c(x) as (select 1 union all select x + 1 from c where x < 20000000) "
              "select count(*) from c")


class Threads(ScratchCase):
    def test_each_thread_reads_its_own_failure(self):
        db = self.open_db()
        qd.exec_script(db, "create table u(k primary key); insert into u values (1)")
        mismatches = []

        def work(sql, category, marker):
            for _ in range(2000):
                try:
                    qd.exec(db, sql, ())
                    mismatches.append(("succeeded", sql))
                except qd._QdError as e:
                    if e.category != category or marker not in e.message:
                        mismatches.append((sql, e.category, e.message))

        threads = [threading.Thread(target=work, args=("insert into u values (1)", 1, "UNIQUE")),
                   threading.Thread(target=work, args=("insert into missing values (1)", 9, "no such table"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(scaled(120))
        self.assertEqual(mismatches[:5], [])

    def test_other_threads_run_during_a_long_query(self):
        db = self.open_db()
        ticks = []
        done = threading.Event()

        def ticker():
            deadline = time.monotonic() + 60
            while not done.is_set() and time.monotonic() < deadline:
                ticks.append(1)
                time.sleep(0.001)

        t = threading.Thread(target=ticker)
        t.start()
        try:
            qd.query(db, LONG_QUERY, ())
        finally:
            done.set()
            t.join(60)
        self.assertGreater(len(ticks), 10)

    def test_close_during_a_query_waits_for_it(self):
        db = qd.open(self.path("db"))
        result = {}
        started = threading.Event()

        def reader():
            started.set()
            result["rows"] = qd.query(db, LONG_QUERY, ())

        t = threading.Thread(target=reader)
        t.start()
        started.wait(10)
        time.sleep(0.2)
        self.assertTrue(t.is_alive(), "the query ended before the close could race it")
        qd.close(db)
        self.assertQdError((2, 4, "connection handle is closed"), qd.query, db, "select 1", ())
        # The handle, and so the directory's lock, is still held by the query.
        self.assertQdError((4, 7), qd.open, self.path("db"))
        t.join(120)
        self.assertFalse(t.is_alive())
        self.assertEqual(result["rows"][1], ((20000000,),))
        again = qd.open(self.path("db"))
        qd.close(again)

    def test_two_threads_sharing_one_connection(self):
        db = self.open_db()
        qd.exec_script(db, "create table t(v)")
        errors = []

        def work(n):
            try:
                for i in range(200):
                    qd.exec(db, "insert into t values (?)", (n * 1000 + i,))
                    qd.query(db, "select count(*) from t", ())
            except Exception as e:  # reported below, never swallowed
                errors.append(e)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        self.assertEqual(qd.query(db, "select count(*) from t", ())[1], ((800,),))
