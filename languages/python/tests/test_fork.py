"""Handles across os.fork(): a child that inherited a connection, a batch, an
embedded member or a remote client is refused every call with "handle was
opened in another process", also while a thread of the parent was inside a
call at the fork; its close releases nothing, and the parent keeps a
directory that still opens and every row it wrote.

Each child runs in its own process, reports through its exit status (0, or
the number of the first check that failed) and always ends with os._exit;
the parent waits for it within a bound and kills it past the bound."""
import os
import signal
import threading
import time
import warnings

import qdcore._qdcore as qd
from support import ScratchCase, scaled

FOREIGN = "handle was opened in another process"


def run_child(checks, close):
    """Runs `checks` (callables, each expected to raise the refusal), then
    `close` (expected to return quietly), in a forked child; its pid."""
    with warnings.catch_warnings():
        # A parent with threads (an embedded member's) is warned that a
        # child may hang on a lock it inherited: exactly what is tested.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        status = 100
        try:
            status = 0
            for number, check in enumerate(checks, 1):
                try:
                    check()
                    status = number
                except qd._QdError as e:
                    if (e.code, e.category, e.message) != (2, 4, FOREIGN):
                        status = number
                if status:
                    break
            if not status:
                status = len(checks) + 1
                close()
                status = 0
        finally:
            os._exit(status)
    return pid


class ForkCase(ScratchCase):
    def wait_child(self, pid):
        deadline = time.monotonic() + scaled(30)
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                self.assertTrue(os.WIFEXITED(status), status)
                self.assertEqual(os.WEXITSTATUS(status), 0, "the child's check that failed")
                return
            time.sleep(0.005)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        self.fail("the child hung on a handle it inherited")


class LocalHandles(ForkCase):
    def count(self, db):
        return qd.query(db, "select count(*) from t", ())[1][0][0]

    def test_a_child_is_refused_and_the_parent_keeps_its_rows(self):
        db = qd.open(self.path("db"))
        qd.exec_script(db, "create table t(v)")
        for i in range(50):
            qd.exec(db, "insert into t values (?)", (i,))
        tx = qd.begin(db)
        qd.tx_exec(tx, "insert into t values (-1)", ())
        checks = [
            lambda: qd.exec(db, "insert into t values (1)", ()),
            lambda: qd.exec_script(db, "insert into t values (1)"),
            lambda: qd.query(db, "select 1", ()),
            lambda: qd.describe(db, "select 1"),
            lambda: qd.begin(db),
            lambda: qd.tx_exec(tx, "insert into t values (1)", ()),
            lambda: qd.tx_commit(tx),
            lambda: qd.session_open(db),
            lambda: qd.exec_idempotent(db, 1, 1, "insert into t values (1)"),
            lambda: qd.expire_sessions(db, 0),
            lambda: qd.snapshot(db),
            lambda: qd.backup(db, self.path("copy")),
            lambda: qd.integrity_check(db),
            lambda: qd.live_begin(db),
            lambda: qd.live_exec(db, "insert into t values (1)", ()),
            lambda: qd.live_savepoint(db, 1),
            lambda: qd.live_commit(db),
            lambda: qd.live_rollback(db),
            lambda: qd.live_active(db),
            lambda: qd.statement_parameter_name(db, "select :a", 1),
            lambda: qd.search(db, fts_table="t", text="x"),
        ]

        def close():
            # Closing in the child releases nothing the parent holds.
            qd.tx_close(tx)
            qd.close(db)

        self.wait_child(run_child(checks, close))
        for i in range(50, 100):
            qd.exec(db, "insert into t values (?)", (i,))
        self.assertEqual(self.count(db), 100)
        # The parent still holds the directory.
        self.assertQdError((4, 7), qd.open, self.path("db"))
        self.assertEqual(qd.tx_commit(tx), 1)
        qd.tx_close(tx)
        qd.close(db)
        db = self.open_db()
        self.assertEqual(self.count(db), 101)
        self.assertIsNone(qd.integrity_check(db))

    def test_a_thread_inside_a_call_at_the_fork_never_hangs_the_child(self):
        db = self.open_db()
        started = threading.Event()
        result = {}
        query = ("with recursive c(x) as (select 1 union all select x + 1 from c where x < 20000000) "
                 "select count(*) from c")

        def reader():
            started.set()
            result["rows"] = qd.query(db, query, ())

        t = threading.Thread(target=reader)
        t.start()
        self.assertTrue(started.wait(scaled(10)))
        time.sleep(0.05)  # most likely inside the query; the child is refused either way
        try:
            self.wait_child(run_child([lambda: qd.query(db, "select 1", ())], lambda: qd.close(db)))
        finally:
            t.join(scaled(120))
        self.assertEqual(result["rows"][1], ((20000000,),))


class MemberAndRemote(ForkCase):
    def test_a_child_is_refused_on_embedded_and_remote_handles(self):
        address = "unix:" + self.path("m.sock")
        cluster = qd.cluster_open(self.path("data"), 1, ((1, address, 0),), None, None, None, None, None,
                                  scaled(10000), False)
        self.addCleanup(qd.cluster_close, cluster)
        remote = qd.remote_open((address,), None, None, None, None, False, 0, scaled(5000), scaled(10000), None,
                                0)
        self.addCleanup(qd.remote_close, remote)
        qd.remote_exec(remote, "create table t(v)", ())
        checks = [
            lambda: qd.cluster_call(cluster, '{"op":"status"}', False),
            lambda: qd.cluster_state(cluster),
            lambda: qd.remote_exec(remote, "insert into t values (1)", ()),
            lambda: qd.remote_exec_batch(remote, "insert into t values (?)", ((1,),)),
            lambda: qd.remote_query(remote, "select 1", (), 0, 0),
            lambda: qd.remote_search(remote, fts_table="t", text="x"),
            lambda: qd.remote_status_json(remote),
            lambda: qd.remote_resolve_pending(remote),
        ]

        def close():
            qd.remote_close(remote)
            qd.cluster_close(cluster)

        self.wait_child(run_child(checks, close))
        self.assertEqual(qd.cluster_state(cluster), (0, ""))
        self.assertEqual(qd.remote_exec(remote, "insert into t values (1)", ())[0], 1)
        self.assertEqual(qd.remote_query(remote, "select count(*) from t", (), 2, 0)[1], ((1,),))
