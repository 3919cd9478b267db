/* qdcore._qdcore: the C interface of quendalog as plain module functions for
 * CPython 3.12, built on the stable ABI against the public header alone.
 *
 * Native handles travel as capsules holding a small box. A box whose handle
 * slot is empty is closed. Every call into the C interface counts itself in
 * its box while it runs without the interpreter lock (a transaction's call
 * counts on its connection's box too), so a close from another thread only
 * empties the box: the C close runs when the last call in flight returns,
 * never under it. Calls on one local connection, its transactions included,
 * also take that connection's own lock once the interpreter lock is
 * released, because the C interface admits one call at a time on a local
 * handle; cluster and remote handles may be called concurrently.
 *
 * Every function judges its capsule, its kind, then the process and whether
 * it is closed, before it converts any other argument: a wrong or closed
 * capsule is what the caller hears about, never a parameter that would not
 * convert.
 *
 * A handle belongs to the process that opened it. A child made by fork()
 * (os.fork, or a multiprocessing pool's workers) inherits the capsules, but
 * every call on them there is refused with "handle was opened in another
 * process" before anything of the box is used: the connection's lock may
 * be held by a thread that does not exist in the child, and the handle's
 * files, lock and connections are the parent's. Closing such a capsule in
 * the child releases nothing the parent holds. A child opens its own.
 *
 * A local call's error text and category are read while the call still
 * holds its connection's lock, so a call always reports its own failure and
 * never one of another thread's call on the same connection.
 *
 * A transaction box holds a reference to its connection's capsule, so a
 * connection is never collected before its transactions; after an explicit
 * close of the connection the transaction refuses work as closed and can
 * still be released.
 *
 * Every failure of the C interface becomes one exception, _QdError, with
 * the C result code, the error category and the handle's text, decoded with
 * replacement (texts are cut at a byte count and may end inside a
 * character). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <quendalog.h>

#include <string.h>
#include <unistd.h>

/* The exception class, created once by qd_module_exec and held for the life of the process. Every
   raise_qd_error call instantiates it, so nothing can be raised through that path before the
   module's exec slot has run. */
static PyObject* qd_error_type = NULL;

/* ---- Boxes. */

enum box_kind { BOX_CONNECTION, BOX_TRANSACTION, BOX_CLUSTER, BOX_REMOTE };

/* Indexed by enum box_kind, so the order must match the enum, as the orders of closed_messages and
   destructors must. The name labels each new capsule, and box_of checks the same name again. A
   capsule of one kind passed where another kind is expected therefore fails in
   PyCapsule_GetPointer with the interpreter's ValueError instead of being read as the wrong box. */
static const char* const capsule_names[] = {"qdcore.connection", "qdcore.transaction", "qdcore.cluster",
                                            "qdcore.remote"};
/* Raised by call_enter and cluster_state, with the same code and category as a closed handle,
   before any field of the box but owner is read. */
static const char foreign_process_message[] = "handle was opened in another process";

/* Indexed by kind. The cluster text says stopped because cluster_close stops the member;
   raise_closed gives it a code and category of its own. */
static const char* const closed_messages[] = {"connection handle is closed", "transaction handle is closed",
                                              "local cluster member is stopped", "remote handle is closed"};

/* One box per capsule, allocated by new_capsule and freed only through the capsule destructor.
   Once a close has run, handle stays NULL for good. pending_close holds the handle only until
   finish_pending_close or the destructor runs the C close. */
typedef struct box {
    enum box_kind kind;
    void* handle;            /* NULL once closed */
    void* pending_close;     /* taken out by a close while calls were in flight */
    Py_ssize_t in_flight;    /* calls running in the C interface; guarded by the interpreter lock */
    /* Allocated only for connection boxes. A transaction's calls serialize on their connection's
       lock, reached through call.connection; cluster and remote boxes leave it NULL, and their
       calls take no lock. */
    PyThread_type_lock lock; /* connection boxes: one C call at a time */
    /* This reference keeps the connection capsule, and so its box and handle, alive for as long as
       the transaction box exists; free_box drops it. */
    PyObject* connection;    /* transaction boxes: the connection's capsule (owned) */
    /* Recorded by getpid() in new_capsule and compared by box_elsewhere. In a fork() child every
       inherited box differs from the child's pid. */
    pid_t owner;             /* the process that made the handle */
} box;

/* Dispatches to the C close for the kind. Callers make sure a handle reaches it once: close_box
   empties b->handle before closing, and finish_pending_close clears pending_close before it
   closes. */
static void close_handle(enum box_kind kind, void* handle) {
    switch (kind) {
    case BOX_CONNECTION:
        quendalog_close((quendalog*)handle);
        break;
    case BOX_TRANSACTION:
        quendalog_transaction_close((quendalog_transaction*)handle);
        break;
    case BOX_CLUSTER:
        quendalog_cluster_close((quendalog_cluster*)handle);
        break;
    case BOX_REMOTE:
        quendalog_remote_close((quendalog_remote*)handle);
        break;
    }
}

/* NULL with the interpreter's ValueError set when the object is not a capsule or carries another
   kind's name. Callers return that error as it stands. */
static box* box_of(PyObject* capsule, enum box_kind kind) {
    return (box*)PyCapsule_GetPointer(capsule, capsule_names[kind]);
}

/* The connection box behind a transaction box, or NULL. */
static box* connection_box_of(const box* b) {
    /* Only transaction boxes have a connection. Cluster and remote boxes get NULL here, and
       call_enter then takes no lock for them. */
    if (b->kind != BOX_TRANSACTION || b->connection == NULL) return NULL;
    box* c = (box*)PyCapsule_GetPointer(b->connection, capsule_names[BOX_CONNECTION]);
    /* A NULL result is handled by call_enter as a closed transaction, which raises its own error,
       so the capsule error is dropped here. */
    if (c == NULL) PyErr_Clear();
    return c;
}

/* In a fork() child getpid() differs from the owner recorded at creation, so every capsule the
   child inherited counts as foreign. */
static int box_elsewhere(const box* b) { return b->owner != getpid(); }

static void free_box(box* b) {
    /* Another process's copy of the lock may be held by a thread that the
     * fork left behind: it is never freed there. */
    if (b->lock != NULL && !box_elsewhere(b)) PyThread_free_lock(b->lock);
    /* Dropping the connection reference may run the connection capsule's destructor right here.
       The transaction's own handle was already closed by destroy_capsule, so the transaction
       always closes before its connection does. */
    Py_XDECREF(b->connection);
    PyMem_Free(b);
}

/* Capsule destructors run with the interpreter lock held; a capsule of the
 * wrong name is ignored once its error is cleared. */
static void destroy_capsule(PyObject* capsule, enum box_kind kind) {
    /* A capsule is referenced by the argument tuple of any call made with it, so the destructor
       cannot run while that call is counted in in_flight. */
    box* b = box_of(capsule, kind);
    if (b == NULL) {
        PyErr_Clear();
        return;
    }
    /* A handle still open at collection is closed here with the interpreter lock held. A close
       deferred by close_box and not yet run is run here as well. */
    if (b->handle != NULL) close_handle(kind, b->handle);
    if (b->pending_close != NULL) close_handle(kind, b->pending_close);
    free_box(b);
}

static void connection_capsule_destructor(PyObject* c) { destroy_capsule(c, BOX_CONNECTION); }
static void transaction_capsule_destructor(PyObject* c) { destroy_capsule(c, BOX_TRANSACTION); }
static void cluster_capsule_destructor(PyObject* c) { destroy_capsule(c, BOX_CLUSTER); }
static void remote_capsule_destructor(PyObject* c) { destroy_capsule(c, BOX_REMOTE); }

/* Indexed by kind, in the enum's order, so new_capsule can pick each capsule's destructor by its
   kind. */
static PyCapsule_Destructor const destructors[] = {connection_capsule_destructor,
                                                   transaction_capsule_destructor, cluster_capsule_destructor,
                                                   remote_capsule_destructor};

/* A capsule for a new handle; on failure the handle is closed again and the
 * interpreter's error stands. */
static PyObject* new_capsule(enum box_kind kind, void* handle, PyObject* connection) {
    /* Zeroed memory leaves pending_close, in_flight, lock and connection empty. free_box on a
       half-built box then releases only what was actually set. */
    box* b = (box*)PyMem_Calloc(1, sizeof(box));
    if (b == NULL) {
        close_handle(kind, handle);
        return PyErr_NoMemory();
    }
    b->kind = kind;
    b->handle = handle;
    b->owner = getpid();
    /* Only connections get their own lock. Transactions borrow their connection's lock through
       call_enter, and cluster and remote calls run without one. */
    if (kind == BOX_CONNECTION) {
        b->lock = PyThread_allocate_lock();
        if (b->lock == NULL) {
            /* Nothing else is inside the box yet, so it is freed directly, and the handle is
               closed so it does not leak. */
            PyMem_Free(b);
            close_handle(kind, handle);
            return PyErr_NoMemory();
        }
    }
    PyObject* capsule = PyCapsule_New(b, capsule_names[kind], destructors[kind]);
    /* free_box releases the lock, since owner is this process, and the handle is closed. The
       interpreter's error from PyCapsule_New stands. */
    if (capsule == NULL) {
        free_box(b);
        close_handle(kind, handle);
        return NULL;
    }
    /* The reference is taken only once the capsule exists, so none of the failures above has a
       reference to drop. qd_begin passes the connection capsule it was called with. */
    if (connection != NULL) {
        Py_INCREF(connection);
        b->connection = connection;
    }
    return capsule;
}

/* ---- Errors. */

static PyObject* raise_qd_error_text(int code, int category, const char* text, Py_ssize_t length) {
    /* Builds _QdError(message), sets code, category and message as attributes, then raises that
       instance. It always returns NULL, so callers can return its result directly. If building the
       exception or setting an attribute fails, that failure's error, such as MemoryError, is what
       the caller gets instead. */
    PyObject* message = PyUnicode_DecodeUTF8(text, length, "replace");
    if (message == NULL) return NULL;
    PyObject* error = PyObject_CallFunctionObjArgs(qd_error_type, message, NULL);
    if (error == NULL) {
        Py_DECREF(message);
        return NULL;
    }
    PyObject* code_object = PyLong_FromLong(code);
    PyObject* category_object = PyLong_FromLong(category);
    int failed = code_object == NULL || category_object == NULL ||
                 PyObject_SetAttrString(error, "code", code_object) < 0 ||
                 PyObject_SetAttrString(error, "category", category_object) < 0 ||
                 PyObject_SetAttrString(error, "message", message) < 0;
    Py_XDECREF(code_object);
    Py_XDECREF(category_object);
    Py_DECREF(message);
    /* PyErr_SetObject takes its own reference to the instance, so the local reference is dropped
       on both paths. */
    if (!failed) PyErr_SetObject(qd_error_type, error);
    Py_DECREF(error);
    return NULL;
}

/* The text must end in NUL. Fixed messages and texts copied by call_reacquire always do. */
static PyObject* raise_qd_error(int code, int category, const char* text) {
    return raise_qd_error_text(code, category, text, (Py_ssize_t)strlen(text));
}

/* A stopped cluster member reports code 4 with category 7; every other kind reports code 2 with
   category 4. These are the same pairs that category_for_code gives for those codes. */
static PyObject* raise_closed(enum box_kind kind) {
    if (kind == BOX_CLUSTER) return raise_qd_error(4, 7, closed_messages[kind]);
    return raise_qd_error(2, 4, closed_messages[kind]);
}

static PyObject* raise_foreign(void) { return raise_qd_error(2, 4, foreign_process_message); }

/* A remote call takes no connection lock, so the remote's last error is read after the interpreter
   lock is retaken. A NULL or empty text gives way to a fixed message. */
static PyObject* raise_remote_error(int code, quendalog_remote* remote) {
    const char* text = quendalog_remote_last_error(remote);
    int category = quendalog_remote_last_error_category(remote);
    if (text == NULL || text[0] == '\0') text = "quendalog remote call failed";
    return raise_qd_error(code, category, text);
}

/* The category of a call without a usable handle, from its code. */
static int category_for_code(int code) {
    /* Maps a result code to a category when no handle text is available. For example, 3 gives 6,
       and any code not listed, such as 1 or 5, gives 9. */
    switch (code) {
    case 2:
        return 4;
    case 3:
        return 6;
    case 4:
        return 7;
    default:
        return 9;
    }
}

/* ---- Calls: entering and leaving a box. */

/* The handle's last error: texts are at most 511 bytes. */
enum { error_text_capacity = 512 };

/* A call in progress on one box (and a transaction's connection). */
typedef struct call {
    /* NULL until call_enter succeeds, and reset by call_leave. A second call_leave, or one after a
       failed enter, therefore does nothing. */
    box* b;
    /* For a connection call this is b itself, and for a transaction call it is the connection's
       box. For cluster and remote calls it is NULL, so no lock is taken and no local error is
       copied. */
    box* connection; /* the box whose lock serializes the call, if any */
    quendalog* db;   /* the connection's handle, whose last error a failure reads */
    /* The thread state from PyEval_SaveThread in call_release, restored by call_reacquire. */
    PyThreadState* saved;
    /* Filled by call_reacquire only when the C call failed. Otherwise the memset in call_enter
       leaves it zero and the text empty. */
    int error_category;
    char error_text[error_text_capacity];
} call;

/* Checks the box is this process's and open, and counts the call; NULL with
 * the error raised otherwise. The handle stays valid until call_leave. */
static void* call_enter(call* c, PyObject* capsule, enum box_kind kind) {
    /* Zeroing first means that an early return leaves c->b NULL, so a later call_leave on this
       call is harmless. */
    memset(c, 0, sizeof *c);
    box* b = box_of(capsule, kind);
    if (b == NULL) return NULL;
    /* Before anything of the box is used: its connection's lock and counts
     * are the parent's. */
    if (box_elsewhere(b)) {
        raise_foreign();
        return NULL;
    }
    /* A transaction whose connection was closed, whose box now has a NULL handle, is refused with
       the transaction's closed message, not the connection's. */
    box* connection = kind == BOX_CONNECTION ? b : connection_box_of(b);
    if (b->handle == NULL ||
        (kind == BOX_TRANSACTION && (connection == NULL || connection->handle == NULL))) {
        raise_closed(kind);
        return NULL;
    }
    c->b = b;
    c->connection = connection;
    if (connection != NULL) c->db = (quendalog*)connection->handle;
    /* The counts change with the interpreter lock held, which is also the lock close_box runs
       under. A close therefore either sees this call and defers the C close, or runs entirely
       before this check. A transaction call counts its connection too, so closing the connection
       during that call defers the connection's close. */
    b->in_flight++;
    if (connection != NULL && connection != b) connection->in_flight++;
    /* This pointer stays valid until call_leave even if another thread empties b->handle
       meanwhile, because close_box parks it in pending_close while in_flight is above zero. */
    return b->handle;
}

/* Releases the interpreter lock (and takes the connection's lock). */
static void call_release(call* c) {
    /* The interpreter lock is released before the wait for the connection lock. A thread queued
       behind a long call on the same connection therefore never stalls every other Python thread. */
    c->saved = PyEval_SaveThread();
    if (c->connection != NULL) PyThread_acquire_lock(c->connection->lock, WAIT_LOCK);
}

/* Gives both locks back; a failed local call first copies its handle's
 * last error, which the next call on the connection may overwrite. */
static void call_reacquire(call* c, int rc) {
    /* Only local calls have a connection. Cluster and remote failures read their handle's error
       after the interpreter lock is back. */
    if (c->connection != NULL) {
        if (rc != 0) {
            const char* text = quendalog_last_error(c->db);
            c->error_category = quendalog_last_error_category(c->db);
            /* strnlen caps the copy at 511 bytes, so error_text always ends in NUL. For example, a
               600-byte text keeps its first 511 bytes, possibly ending inside a character. */
            size_t n = text == NULL ? 0 : strnlen(text, sizeof c->error_text - 1);
            if (n != 0) memcpy(c->error_text, text, n);
            c->error_text[n] = '\0';
        }
        /* The connection lock is released before the interpreter lock is retaken. No thread ever
           waits for one of these two locks while holding the other, so the pair cannot deadlock. */
        PyThread_release_lock(c->connection->lock);
    }
    PyEval_RestoreThread(c->saved);
}

/* The failure of a local call, with the error it copied under the lock. */
static PyObject* raise_local_error(int code, const call* c) {
    /* The text is empty when the library gave no text; the category is still whatever the
       connection reported. */
    const char* text = c->error_text[0] != '\0' ? c->error_text : "quendalog call failed";
    return raise_qd_error(code, c->error_category, text);
}

/* Runs a close deferred by calls in flight once the last one has left. */
static void finish_pending_close(box* b) {
    /* Runs only when the last counted call has left and a close was deferred. A box without a
       deferred close returns at once. */
    if (b->in_flight != 0 || b->pending_close == NULL) return;
    void* handle = b->pending_close;
    /* The slot is cleared before the interpreter lock is released. No other thread's leave, and no
       destructor, can then close the same handle a second time. */
    b->pending_close = NULL;
    Py_BEGIN_ALLOW_THREADS close_handle(b->kind, handle);
    Py_END_ALLOW_THREADS
}

/* Uncounts the call, with the interpreter lock held; any pending error is
 * kept across a deferred close. */
static void call_leave(call* c) {
    /* A call that never entered, or has already left, has nothing to uncount. */
    if (c->b == NULL) return;
    PyObject *type, *value, *traceback;
    /* The call's own exception is set aside across the deferred closes and restored afterwards.
       The caller then returns exactly the error the call raised. */
    PyErr_Fetch(&type, &value, &traceback);
    /* The box's own count drops first and its deferred close runs first. When a transaction call
       leaves with both closes pending, the transaction closes before its connection. */
    c->b->in_flight--;
    finish_pending_close(c->b);
    if (c->connection != NULL && c->connection != c->b) {
        c->connection->in_flight--;
        finish_pending_close(c->connection);
    }
    PyErr_Restore(type, value, traceback);
    c->b = NULL;
}

/* Empties the box; the C close runs now without the interpreter lock, or
 * when the last call in flight returns. */
static PyObject* close_box(PyObject* capsule, enum box_kind kind) {
    /* Closing a box that is already empty returns None without calling into the C interface, so a
       second close does nothing. */
    box* b = box_of(capsule, kind);
    if (b == NULL) return NULL;
    void* handle = b->handle;
    b->handle = NULL;
    if (handle != NULL) {
        /* Calls on this handle are still inside the C interface; for a connection this includes
           its transactions' calls. The handle is parked here, and the last call_leave closes it. */
        if (b->in_flight > 0) {
            b->pending_close = handle;
        } else {
            /* No call is in flight, so the close runs now without the interpreter lock. b->handle
               is already NULL, so any call that starts meanwhile is refused as closed. */
            Py_BEGIN_ALLOW_THREADS close_handle(kind, handle);
            Py_END_ALLOW_THREADS
        }
    }
    Py_RETURN_NONE;
}

/* ---- Unsigned integer arguments.
 *
 * The argument parser's unsigned formats wrap: 2**64 + 1 would arrive as 1,
 * -1 as the largest value. These converters ("O&") raise OverflowError for
 * any value outside the field instead, before anything is done. */

static int unsigned_64(PyObject* object, void* out) {
    /* PyNumber_Index accepts int and any object with __index__, and rejects a float with
       TypeError. For example, 3.0 fails here, while True gives 1. */
    PyObject* index = PyNumber_Index(object);
    if (index == NULL) return 0;
    /* Raises OverflowError for a negative value or one above 2**64 - 1, so -1 and 2**64 both fail. */
    unsigned long long n = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    /* The all-ones value is a legal result (2**64 - 1), so only PyErr_Occurred tells it apart from
       a failure. */
    if (n == (unsigned long long)-1 && PyErr_Occurred()) return 0;
    *(unsigned long long*)out = n;
    return 1;
}

/* Writes an unsigned int, so out must point to one. For example, 4294967295 passes, while
   4294967296 passes unsigned_64 and then fails here. */
static int unsigned_32(PyObject* object, void* out) {
    unsigned long long n;
    if (!unsigned_64(object, &n)) return 0;
    if (n > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "int too large for an unsigned 32-bit argument");
        return 0;
    }
    *(unsigned int*)out = (unsigned int)n;
    return 1;
}

/* ---- Parameters. */

static const char unsupported_type_message[] =
    "unsupported parameter type; supported types are None, bool, int, float, str, bytes, bytearray, and "
    "contiguous memoryview";

/* values, views and has_view are parallel arrays of count slots. TEXT and BLOB values point into
   the argument objects' own memory, so a params is released only after the C call that reads it
   has returned. */
typedef struct params {
    quendalog_value* values;
    Py_buffer* views;
    unsigned char* has_view;
    Py_ssize_t count;
} params;

/* has_view[i] marks a buffer taken by bind_value. The final memset makes a second release
   harmless. */
static void params_release(params* p) {
    for (Py_ssize_t i = 0; i < p->count; i++)
        if (p->has_view != NULL && p->has_view[i]) PyBuffer_Release(&p->views[i]);
    PyMem_Free(p->values);
    PyMem_Free(p->views);
    PyMem_Free(p->has_view);
    memset(p, 0, sizeof *p);
}

static int params_alloc(params* p, Py_ssize_t count) {
    memset(p, 0, sizeof *p);
    /* Zero parameters allocate nothing, and the C call then receives NULL with a count of 0. */
    if (count == 0) return 0;
    p->values = (quendalog_value*)PyMem_Calloc((size_t)count, sizeof(quendalog_value));
    p->views = (Py_buffer*)PyMem_Calloc((size_t)count, sizeof(Py_buffer));
    p->has_view = (unsigned char*)PyMem_Calloc((size_t)count, 1);
    /* If any allocation fails, all of them are freed; count is still 0, so no buffer is touched. */
    if (p->values == NULL || p->views == NULL || p->has_view == NULL) {
        params_release(p);
        PyErr_NoMemory();
        return -1;
    }
    p->count = count;
    return 0;
}

/* One Python value into slot i; -1 with an error raised. */
static int bind_value(params* p, Py_ssize_t i, PyObject* item) {
    quendalog_value* v = &p->values[i];
    /* True and False become the integers 1 and 0 before the int test is reached. */
    if (item == Py_None) {
        v->type = QUENDALOG_NULL;
    } else if (item == Py_True || item == Py_False) {
        v->type = QUENDALOG_INTEGER;
        v->integer = item == Py_True;
    } else if (PyLong_Check(item)) {
        /* An int outside the signed 64-bit range, for example 2**63, raises OverflowError. */
        long long n = PyLong_AsLongLong(item);
        if (n == -1 && PyErr_Occurred()) return -1;
        v->type = QUENDALOG_INTEGER;
        v->integer = n;
    } else if (PyFloat_Check(item)) {
        v->type = QUENDALOG_REAL;
        v->real = PyFloat_AsDouble(item);
    } else if (PyUnicode_Check(item)) {
        Py_ssize_t length = 0;
        /* The UTF-8 bytes belong to the str object and live as long as it does; the argument tuple
           keeps it alive. A str holding a lone surrogate fails here. */
        const char* text = PyUnicode_AsUTF8AndSize(item, &length);
        if (text == NULL) return -1;
        v->type = QUENDALOG_TEXT;
        v->bytes = text;
        v->length = (size_t)length;
    } else if (PyBytes_Check(item) || PyByteArray_Check(item) || Py_IS_TYPE(item, &PyMemoryView_Type)) {
        if (PyObject_GetBuffer(item, &p->views[i], PyBUF_SIMPLE) < 0) return -1;
        p->has_view[i] = 1;
        v->type = QUENDALOG_BLOB;
        v->bytes = p->views[i].buf;
        v->length = (size_t)p->views[i].len;
    } else {
        /* Any other type, such as a list, dict or Decimal, is refused with a _QdError before the C
           interface is called. */
        raise_qd_error(2, 4, unsupported_type_message);
        return -1;
    }
    return 0;
}

/* A tuple of parameters; -1 with an error raised (views released). */
static int bind_params(params* p, PyObject* tuple) {
    memset(p, 0, sizeof *p);
    /* A list of parameters is refused as well; only a tuple is read. */
    if (!PyTuple_Check(tuple)) {
        raise_qd_error(2, 4, "parameters must be passed as a tuple");
        return -1;
    }
    Py_ssize_t count = PyTuple_Size(tuple);
    if (params_alloc(p, count) < 0) return -1;
    for (Py_ssize_t i = 0; i < count; i++) {
        /* On failure, params_release also gives back the buffers taken for earlier slots. */
        if (bind_value(p, i, PyTuple_GetItem(tuple, i)) < 0) {
            params_release(p);
            return -1;
        }
    }
    return 0;
}

/* call_enter, then the parameter tuple: the capsule is judged before any
 * value is converted, so a wrong or closed capsule is what a caller hears
 * about. NULL with the error raised and the call left when either fails. */
static void* call_enter_params(call* c, PyObject* capsule, enum box_kind kind, params* p, PyObject* tuple) {
    /* Zeroed first, so a failure in call_enter leaves the caller's params empty and safe to
       ignore. */
    memset(p, 0, sizeof *p);
    void* handle = call_enter(c, capsule, kind);
    if (handle == NULL) return NULL;
    /* The call is uncounted again, so a close that arrives meanwhile is not held back by a call
       that never reached the C interface. */
    if (bind_params(p, tuple) < 0) {
        call_leave(c);
        return NULL;
    }
    return handle;
}

/* One call into the C interface without the interpreter lock. */
#define C_CALL(c, rc, expression)                                                                            \
    int rc;                                                                                                  \
    do {                                                                                                     \
        call_release(c);                                                                                     \
        rc = (expression);                                                                                   \
        call_reacquire(c, rc);                                                                               \
    } while (0)

/* ---- Results.
 *
 * A read's TEXT cell that is not valid UTF-8 fails the read. The rows a
 * write returns (RETURNING) come after the write has landed: failing there
 * would answer a committed write as failed, and a retry would write it
 * again. Such a cell is given as its bytes instead, as a remote answer
 * gives it. */

enum invalid_text { INVALID_TEXT_FAILS, INVALID_TEXT_AS_BYTES };

/* The loops in convert_result keep row and column within the result's counts, so the index error
   is reached only if the library rejects an index anyway. */
static PyObject* convert_cell(const quendalog_result* result, size_t row, size_t column,
                              enum invalid_text invalid) {
    quendalog_value v;
    if (quendalog_result_value(result, row, column, &v) != 0)
        return raise_qd_error(2, 4, "result cell index out of bounds");
    switch (v.type) {
    case QUENDALOG_NULL:
        Py_RETURN_NONE;
    case QUENDALOG_INTEGER:
        return PyLong_FromLongLong(v.integer);
    case QUENDALOG_REAL:
        return PyFloat_FromDouble(v.real);
    case QUENDALOG_TEXT: {
        /* Only UnicodeDecodeError is converted. Any other failure, such as MemoryError, passes
           through unchanged. */
        PyObject* text = PyUnicode_DecodeUTF8((const char*)v.bytes, (Py_ssize_t)v.length, "strict");
        if (text == NULL && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            PyErr_Clear();
            /* INVALID_TEXT_AS_BYTES is passed only by write_result, for the rows a write returns. */
            if (invalid == INVALID_TEXT_AS_BYTES)
                return PyBytes_FromStringAndSize((const char*)v.bytes, (Py_ssize_t)v.length);
            return raise_qd_error(1, 9, "TEXT result is not valid UTF-8");
        }
        return text;
    }
    case QUENDALOG_BLOB:
        return PyBytes_FromStringAndSize((const char*)v.bytes, (Py_ssize_t)v.length);
    default:
        return raise_qd_error(2, 4, "unknown result value type");
    }
}

/* (columns, rows); the result stays the caller's to close. */
static PyObject* convert_result(const quendalog_result* result, enum invalid_text invalid) {
    /* Builds a pair of a column-name tuple and a tuple of row tuples. For example, 2 columns and 3
       rows give (("a", "b"), ((1, "x"), (2, "y"), (3, "z"))). */
    size_t column_count = quendalog_result_column_count(result);
    size_t row_count = quendalog_result_row_count(result);
    PyObject* columns = PyTuple_New((Py_ssize_t)column_count);
    if (columns == NULL) return NULL;
    for (size_t c = 0; c < column_count; c++) {
        const char* name = quendalog_result_column_name(result, c);
        PyObject* text =
            PyUnicode_DecodeUTF8(name ? name : "", name ? (Py_ssize_t)strlen(name) : 0, "replace");
        if (text == NULL) {
            Py_DECREF(columns);
            return NULL;
        }
        /* PyTuple_SetItem steals the new reference, so the name needs no separate release. */
        PyTuple_SetItem(columns, (Py_ssize_t)c, text);
    }
    PyObject* rows = PyTuple_New((Py_ssize_t)row_count);
    if (rows == NULL) {
        Py_DECREF(columns);
        return NULL;
    }
    for (size_t r = 0; r < row_count; r++) {
        PyObject* row = PyTuple_New((Py_ssize_t)column_count);
        if (row == NULL) goto fail;
        /* Each row is stored before its cells are filled, so on failure releasing rows frees the
           partial row too; unfilled slots are NULL, which tuple deallocation accepts. */
        PyTuple_SetItem(rows, (Py_ssize_t)r, row);
        for (size_t c = 0; c < column_count; c++) {
            PyObject* cell = convert_cell(result, r, c, invalid);
            if (cell == NULL) goto fail;
            PyTuple_SetItem(row, (Py_ssize_t)c, cell);
        }
    }
    /* PyTuple_Pack takes its own references, so the local ones are dropped on success as well. */
    PyObject* pair = PyTuple_Pack(2, columns, rows);
    Py_DECREF(columns);
    Py_DECREF(rows);
    return pair;
fail:
    Py_DECREF(columns);
    Py_DECREF(rows);
    return NULL;
}

/* Converts and closes a result handle. */
static PyObject* take_result(quendalog_result* result, enum invalid_text invalid) {
    /* The result handle is closed whether or not its conversion succeeded. */
    PyObject* converted = convert_result(result, invalid);
    quendalog_result_close(result);
    return converted;
}

static PyObject* lastrowid_object(const quendalog_exec_result* r) {
    /* None when the library reports no inserted row id. */
    if (r->has_last_insert_rowid) return PyLong_FromLongLong(r->last_insert_rowid);
    Py_RETURN_NONE;
}

/* (changes, lastrowid or None, replayed[, returning or None]). */
static PyObject* write_result(const quendalog_exec_result* r, int with_returning,
                              quendalog_result* returning) {
    /* If the row id object cannot be made, the RETURNING result is still closed so its handle does
       not leak. */
    PyObject* rowid = lastrowid_object(r);
    if (rowid == NULL) {
        if (returning != NULL) quendalog_result_close(returning);
        return NULL;
    }
    /* Remote writes pass with_returning 0 and get a 3-tuple. "N" hands the row id's reference to
       the tuple, while "O" adds a reference to the shared bool. */
    if (!with_returning)
        return Py_BuildValue("(LNO)", (long long)r->changes, rowid, r->replayed ? Py_True : Py_False);
    PyObject* rows;
    if (returning != NULL) {
        rows = take_result(returning, INVALID_TEXT_AS_BYTES);
        if (rows == NULL) {
            Py_DECREF(rowid);
            return NULL;
        }
    } else {
        /* A write without RETURNING rows reports None in the fourth slot. */
        rows = Py_NewRef(Py_None);
    }
    return Py_BuildValue("(LNON)", (long long)r->changes, rowid, r->replayed ? Py_True : Py_False, rows);
}

/* Frees the library-allocated string after decoding, on success and on failure alike. A NULL
   string decodes as empty. */
static PyObject* owned_text(char* text) {
    PyObject* s = PyUnicode_DecodeUTF8(text ? text : "", text ? (Py_ssize_t)strlen(text) : 0, "replace");
    quendalog_free(text);
    return s;
}

/* ---- Local connections. */

static PyObject* qd_open(PyObject* self, PyObject* args) {
    (void)self;
    const char* path;
    if (!PyArg_ParseTuple(args, "s:open", &path)) return NULL;
    quendalog* db = NULL;
    int rc;
    /* No box exists yet, so the open runs without the interpreter lock and without counting. */
    Py_BEGIN_ALLOW_THREADS rc = quendalog_open(path, &db);
    Py_END_ALLOW_THREADS static const char message[] =
        "cannot open quendalog data directory (it may be locked by another process)";
    /* Code 4 is reported with category 7 and every other code with 4, the same pairs used for
       closed handles. */
    if (rc != 0) return raise_qd_error(rc, rc == 4 ? 7 : 4, message);
    /* A success code that left no handle is reported with code 0. */
    if (db == NULL) return raise_qd_error(0, 4, message);
    return new_capsule(BOX_CONNECTION, db, NULL);
}

static PyObject* qd_close(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:close", &capsule)) return NULL;
    return close_box(capsule, BOX_CONNECTION);
}

static PyObject* qd_version(PyObject* self, PyObject* args) {
    (void)self, (void)args;
    return PyUnicode_FromString(quendalog_version());
}

/* The local pattern: enter, release, call, reacquire, raise or convert. */
#define LOCAL_CALL(c, capsule, db, expression)                                                               \
    quendalog* db = (quendalog*)call_enter(&c, capsule, BOX_CONNECTION);                                     \
    if (db == NULL) return NULL;                                                                             \
    C_CALL(&c, rc, expression)

/* On failure any value already built is dropped, and the error copied under the connection lock is
   raised. Leaving comes last, so a deferred close runs only after the result has been converted. */
static PyObject* finish_local(call* c, int rc, PyObject* value) {
    if (rc != 0) {
        Py_XDECREF(value);
        value = raise_local_error(rc, c);
    }
    call_leave(c);
    return value;
}

static PyObject* qd_describe(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    const char* sql;
    if (!PyArg_ParseTuple(args, "Os:describe", &capsule, &sql)) return NULL;
    call c;
    quendalog_statement_info info;
    /* Zeroed so that no field is read uninitialised; the fields are used only when rc is 0. */
    memset(&info, 0, sizeof info);
    LOCAL_CALL(c, capsule, db, quendalog_statement_describe(db, sql, &info));
    PyObject* value =
        rc != 0 ? NULL
                : Py_BuildValue("(IIOO)", info.parameter_count, info.column_count,
                                info.read_only ? Py_True : Py_False, info.has_tail ? Py_True : Py_False);
    return finish_local(&c, rc, value);
}

static PyObject* qd_query(PyObject* self, PyObject* args) {
    (void)self;
    PyObject *capsule, *tuple;
    const char* sql;
    if (!PyArg_ParseTuple(args, "OsO:query", &capsule, &sql, &tuple)) return NULL;
    call c;
    params p;
    quendalog_result* result = NULL;
    /* The capsule is judged before the parameter tuple is bound. */
    quendalog* db = (quendalog*)call_enter_params(&c, capsule, BOX_CONNECTION, &p, tuple);
    if (db == NULL) return NULL;
    C_CALL(&c, rc, quendalog_query_prepared_result(db, sql, p.values, (size_t)p.count, &result));
    /* The parameters are released only after the call, since their values point into the argument
       objects. */
    params_release(&p);
    /* The result is its own handle. It is converted after the connection lock is released, but
       before call_leave, so a deferred close of the connection cannot overtake it. */
    PyObject* value = rc == 0 ? take_result(result, INVALID_TEXT_FAILS) : NULL;
    return finish_local(&c, rc, value);
}

/* exec and live_exec: the same write through another C function. */
typedef int (*local_write_fn)(quendalog*, const char*, const quendalog_value*, size_t, quendalog_exec_result*,
                              quendalog_result**);

/* qd_exec and qd_live_exec differ only in fn and in the parser's name. returning stays NULL when
   the statement returned no rows, and the fourth slot is then None. */
static PyObject* local_write(PyObject* args, const char* format, local_write_fn fn) {
    PyObject *capsule, *tuple;
    const char* sql;
    if (!PyArg_ParseTuple(args, format, &capsule, &sql, &tuple)) return NULL;
    call c;
    params p;
    quendalog* db = (quendalog*)call_enter_params(&c, capsule, BOX_CONNECTION, &p, tuple);
    if (db == NULL) return NULL;
    quendalog_exec_result r;
    memset(&r, 0, sizeof r);
    quendalog_result* returning = NULL;
    C_CALL(&c, rc, fn(db, sql, p.values, (size_t)p.count, &r, &returning));
    params_release(&p);
    PyObject* value = rc == 0 ? write_result(&r, 1, returning) : NULL;
    return finish_local(&c, rc, value);
}

static PyObject* qd_exec(PyObject* self, PyObject* args) {
    (void)self;
    return local_write(args, "OsO:exec", quendalog_exec_prepared_result);
}

static PyObject* qd_live_exec(PyObject* self, PyObject* args) {
    (void)self;
    return local_write(args, "OsO:live_exec", quendalog_live_exec);
}

/* Takes no parameters and answers with the change count alone. */
static PyObject* qd_exec_script(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    const char* sql;
    if (!PyArg_ParseTuple(args, "Os:exec_script", &capsule, &sql)) return NULL;
    call c;
    int64_t changes = 0;
    LOCAL_CALL(c, capsule, db, quendalog_exec(db, sql, &changes));
    return finish_local(&c, rc, rc == 0 ? PyLong_FromLongLong(changes) : NULL);
}

static PyObject* qd_begin(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:begin", &capsule)) return NULL;
    call c;
    quendalog_transaction* tx = NULL;
    LOCAL_CALL(c, capsule, db, quendalog_transaction_begin(db, &tx));
    /* If the capsule cannot be made, new_capsule closes the new transaction at once, while the
       connection is still counted by this call. */
    PyObject* value = rc == 0 ? new_capsule(BOX_TRANSACTION, tx, capsule) : NULL;
    return finish_local(&c, rc, value);
}

static PyObject* qd_tx_exec(PyObject* self, PyObject* args) {
    (void)self;
    PyObject *capsule, *tuple;
    const char* sql;
    if (!PyArg_ParseTuple(args, "OsO:tx_exec", &capsule, &sql, &tuple)) return NULL;
    call c;
    params p;
    quendalog_transaction* tx =
        (quendalog_transaction*)call_enter_params(&c, capsule, BOX_TRANSACTION, &p, tuple);
    if (tx == NULL) return NULL;
    /* Serialized by the connection's lock, since c.connection is the connection box. A failure's
       text is read from the connection handle kept in c.db. */
    C_CALL(&c, rc, quendalog_transaction_exec(tx, sql, p.values, (size_t)p.count));
    params_release(&p);
    return finish_local(&c, rc, rc == 0 ? Py_NewRef(Py_None) : NULL);
}

static PyObject* qd_tx_commit(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:tx_commit", &capsule)) return NULL;
    call c;
    quendalog_transaction* tx = (quendalog_transaction*)call_enter(&c, capsule, BOX_TRANSACTION);
    if (tx == NULL) return NULL;
    int64_t changes = 0;
    C_CALL(&c, rc, quendalog_transaction_commit(tx, &changes));
    return finish_local(&c, rc, rc == 0 ? PyLong_FromLongLong(changes) : NULL);
}

/* Empties only this transaction's box. Its reference to the connection capsule stays until the
   transaction capsule is collected. */
static PyObject* qd_tx_close(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:tx_close", &capsule)) return NULL;
    return close_box(capsule, BOX_TRANSACTION);
}

static PyObject* qd_session_open(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:session_open", &capsule)) return NULL;
    call c;
    uint64_t session = 0;
    LOCAL_CALL(c, capsule, db, quendalog_session_open(db, &session));
    /* Session ids are returned unsigned, so their full 64-bit range stays intact. */
    return finish_local(&c, rc, rc == 0 ? PyLong_FromUnsignedLongLong(session) : NULL);
}

static PyObject* qd_exec_idempotent(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    unsigned long long session, sequence;
    const char* sql;
    /* session and sequence pass through unsigned_64, so a negative value raises OverflowError
       before the capsule is even examined. */
    if (!PyArg_ParseTuple(args, "OO&O&s:exec_idempotent", &capsule, unsigned_64, &session, unsigned_64,
                          &sequence, &sql))
        return NULL;
    call c;
    int64_t changes = 0;
    bool replayed = false;
    LOCAL_CALL(c, capsule, db, quendalog_exec_idempotent(db, session, sequence, sql, &changes, &replayed));
    PyObject* value =
        rc == 0 ? Py_BuildValue("(LO)", (long long)changes, replayed ? Py_True : Py_False) : NULL;
    return finish_local(&c, rc, value);
}

/* Calls that take only the connection and answer None. */
static PyObject* local_unit(PyObject* args, const char* format, int (*fn)(quendalog*)) {
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, format, &capsule)) return NULL;
    call c;
    LOCAL_CALL(c, capsule, db, fn(db));
    return finish_local(&c, rc, rc == 0 ? Py_NewRef(Py_None) : NULL);
}

static PyObject* qd_snapshot(PyObject* self, PyObject* args) {
    (void)self;
    /* snapshot runs quendalog_state_anchor. */
    return local_unit(args, "O:snapshot", quendalog_state_anchor);
}

static PyObject* qd_integrity_check(PyObject* self, PyObject* args) {
    (void)self;
    return local_unit(args, "O:integrity_check", quendalog_integrity_check);
}

static PyObject* qd_live_begin(PyObject* self, PyObject* args) {
    (void)self;
    return local_unit(args, "O:live_begin", quendalog_live_begin);
}

static PyObject* qd_live_rollback(PyObject* self, PyObject* args) {
    (void)self;
    return local_unit(args, "O:live_rollback", quendalog_live_rollback);
}

static PyObject* qd_backup(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    const char* path;
    if (!PyArg_ParseTuple(args, "Os:backup", &capsule, &path)) return NULL;
    call c;
    LOCAL_CALL(c, capsule, db, quendalog_backup(db, path));
    return finish_local(&c, rc, rc == 0 ? Py_NewRef(Py_None) : NULL);
}

static PyObject* qd_expire_sessions(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    unsigned long long retain;
    /* retain passes through unsigned_64, so a negative value raises OverflowError. */
    if (!PyArg_ParseTuple(args, "OO&:expire_sessions", &capsule, unsigned_64, &retain)) return NULL;
    call c;
    int64_t expired = 0;
    LOCAL_CALL(c, capsule, db, quendalog_expire_sessions(db, retain, &expired));
    return finish_local(&c, rc, rc == 0 ? PyLong_FromLongLong(expired) : NULL);
}

/* The index passes through unsigned_32. For example, -1 or 2**32 raises OverflowError before any
   call is made. */
static PyObject* local_savepoint(PyObject* args, const char* format, int (*fn)(quendalog*, uint32_t)) {
    PyObject* capsule;
    unsigned int index;
    if (!PyArg_ParseTuple(args, format, &capsule, unsigned_32, &index)) return NULL;
    call c;
    LOCAL_CALL(c, capsule, db, fn(db, index));
    return finish_local(&c, rc, rc == 0 ? Py_NewRef(Py_None) : NULL);
}

static PyObject* qd_live_savepoint(PyObject* self, PyObject* args) {
    (void)self;
    return local_savepoint(args, "OO&:live_savepoint", quendalog_live_savepoint);
}

static PyObject* qd_live_release_savepoint(PyObject* self, PyObject* args) {
    (void)self;
    return local_savepoint(args, "OO&:live_release_savepoint", quendalog_live_release_savepoint);
}

static PyObject* qd_live_rollback_to_savepoint(PyObject* self, PyObject* args) {
    (void)self;
    return local_savepoint(args, "OO&:live_rollback_to_savepoint", quendalog_live_rollback_to_savepoint);
}

static PyObject* qd_live_commit(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:live_commit", &capsule)) return NULL;
    call c;
    int64_t changes = 0;
    LOCAL_CALL(c, capsule, db, quendalog_live_commit(db, &changes));
    return finish_local(&c, rc, rc == 0 ? PyLong_FromLongLong(changes) : NULL);
}

static PyObject* qd_live_active(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:live_active", &capsule)) return NULL;
    call c;
    bool active = false;
    /* quendalog_live_active returns a flag, not a code. The comma expression forces rc to 0 so the
       call never fails, yet it still goes through the connection's lock. */
    LOCAL_CALL(c, capsule, db, (active = quendalog_live_active(db), 0));
    return finish_local(&c, rc, PyBool_FromLong(active));
}

static PyObject* qd_statement_parameter_name(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    const char* sql;
    unsigned int index;
    if (!PyArg_ParseTuple(args, "OsO&:statement_parameter_name", &capsule, &sql, unsigned_32, &index))
        return NULL;
    call c;
    /* The name buffer holds 512 bytes and starts empty, so a library that writes nothing yields
       "". */
    char name[512];
    name[0] = '\0';
    LOCAL_CALL(c, capsule, db, quendalog_statement_parameter_name(db, sql, index, name, sizeof name));
    /* The last byte is forced to NUL in case the library filled the whole buffer. */
    name[sizeof name - 1] = '\0';
    /* Decoding is strict here, so a name that is not valid UTF-8 raises UnicodeDecodeError. */
    PyObject* value = rc == 0 ? PyUnicode_DecodeUTF8(name, (Py_ssize_t)strlen(name), "strict") : NULL;
    return finish_local(&c, rc, value);
}

/* ---- Search. */

static char* search_keywords[] = {"capsule",          "fts_table",
                                  "vec_table",        "text",
                                  "embedding",        "k",
                                  "candidate_count",  "fusion",
                                  "text_weight",      "vector_weight",
                                  "metadata_table",   "metadata_id_column",
                                  "metadata_columns", "level",
                                  "freshness_ms",     NULL};

/* Shared by local and remote search. search_parse fills it from the arguments, and search_convert
   finishes it once the capsule has been judged. The raw objects are borrowed from the argument
   tuple, which outlives the call. */
typedef struct search_args {
    PyObject* capsule;
    PyObject* raw_embedding;       /* borrowed from the arguments until converted */
    PyObject* raw_candidate_count; /* borrowed */
    PyObject* raw_columns;         /* borrowed */
    PyObject* raw_k;               /* borrowed; NULL: the default */
    PyObject* raw_freshness_ms;    /* borrowed; NULL: the default */
    /* Filled in two steps: texts, weights and the fusion choice in search_parse, and the unsigned
       numbers, embedding and columns in search_convert. */
    quendalog_search_options options;
    Py_buffer embedding;
    int has_embedding;
    const char** columns;
    /* An owned tuple of the column names. It keeps alive the str objects whose UTF-8 bytes the
       columns array points into. */
    PyObject* column_sequence;
    /* Defaults to 2. It is used only by remote search, where it is passed to
       quendalog_remote_search with freshness_ms. */
    int level;
    unsigned long long freshness_ms;
} search_args;

/* Resets what it frees, so calling it again after a release does nothing. */
static void search_release(search_args* s) {
    if (s->has_embedding) PyBuffer_Release(&s->embedding);
    PyMem_Free((void*)s->columns);
    Py_XDECREF(s->column_sequence);
    s->has_embedding = 0;
    s->columns = NULL;
    s->column_sequence = NULL;
}

/* The argument parser's part: the capsule, the texts and numbers. The other
 * options are converted by search_convert once the capsule is judged. */
static int search_parse(search_args* s, PyObject* args, PyObject* kwargs) {
    /* The memset leaves raw_k and raw_freshness_ms NULL, meaning not given. Embedding,
       candidate_count and metadata_columns start as None, so their defaults read as absent. */
    memset(s, 0, sizeof *s);
    const char *fts_table = NULL, *vec_table = NULL, *text = NULL, *metadata_table = NULL, *id_column = NULL;
    Py_ssize_t text_length = 0;
    s->raw_embedding = Py_None;
    s->raw_candidate_count = Py_None;
    s->raw_columns = Py_None;
    int fusion = 0;
    double text_weight = 1.0, vector_weight = 1.0;
    s->level = 2;
    /* The format lists one code per keyword, in search_keywords' order. The "z" codes let each
       table and text be None, and "z#" also returns the text's byte length. */
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "O|zzz#OOOiddzzOiO:search", search_keywords, &s->capsule, &fts_table, &vec_table,
            &text, &text_length, &s->raw_embedding, &s->raw_k, &s->raw_candidate_count, &fusion, &text_weight,
            &vector_weight, &metadata_table, &id_column, &s->raw_columns, &s->level, &s->raw_freshness_ms))
        return -1;
    quendalog_search_options* o = &s->options;
    o->fts_table = fts_table;
    o->vec_table = vec_table;
    o->text = text;
    o->text_length = text ? (size_t)text_length : 0;
    /* The default k, replaced in search_convert when k was given. */
    o->k = 10;
    /* Only fusion 1 selects DBSF; any other value selects RRF. For example, fusion=2 gives RRF. */
    o->fusion = fusion == 1 ? QUENDALOG_SEARCH_DBSF : QUENDALOG_SEARCH_RRF;
    o->text_weight = text_weight;
    o->vector_weight = vector_weight;
    o->metadata_table = metadata_table;
    o->metadata_id_column = id_column;
    return 0;
}

/* The unsigned numbers, the embedding's buffer and the metadata columns;
 * -1 with the error raised and everything taken so far released. */
static int search_convert(search_args* s) {
    quendalog_search_options* o = &s->options;
    PyObject* candidate_count = s->raw_candidate_count;
    PyObject* embedding = s->raw_embedding;
    PyObject* columns = s->raw_columns;
    /* k goes straight into the options through unsigned_32, so k=-1 raises OverflowError. */
    if (s->raw_k != NULL && !unsigned_32(s->raw_k, &o->k)) return -1;
    if (s->raw_freshness_ms != NULL && !unsigned_64(s->raw_freshness_ms, &s->freshness_ms)) return -1;
    if (candidate_count != Py_None) {
        unsigned int n;
        if (!unsigned_32(candidate_count, &n)) return -1;
        o->candidate_count = n;
        o->has_candidate_count = true;
    }
    if (embedding != Py_None) {
        /* Accepts any object that offers a simple buffer. The length is in bytes: four 32-bit
           floats give 16. */
        if (PyObject_GetBuffer(embedding, &s->embedding, PyBUF_SIMPLE) < 0) return -1;
        s->has_embedding = 1;
        o->embedding = s->embedding.buf;
        o->embedding_length = (size_t)s->embedding.len;
    }
    if (columns != Py_None) {
        /* Any iterable is accepted and copied into a tuple; for example, a list ["title", "url"]. */
        s->column_sequence = PySequence_Tuple(columns);
        if (s->column_sequence == NULL) goto fail;
        Py_ssize_t n = PyTuple_Size(s->column_sequence);
        /* At least one slot is allocated, so an empty sequence still yields a non-NULL array, with
           a count of 0. */
        s->columns = (const char**)PyMem_Calloc(n > 0 ? (size_t)n : 1, sizeof(char*));
        if (s->columns == NULL) {
            PyErr_NoMemory();
            goto fail;
        }
        for (Py_ssize_t i = 0; i < n; i++) {
            /* A name that is not a str raises TypeError here. */
            s->columns[i] = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(s->column_sequence, i), NULL);
            if (s->columns[i] == NULL) goto fail;
        }
        o->metadata_columns = s->columns;
        o->metadata_column_count = (size_t)n;
    }
    return 0;
fail:
    /* The release also gives back the embedding buffer taken above. */
    search_release(s);
    return -1;
}

static PyObject* qd_search(PyObject* self, PyObject* args, PyObject* kwargs) {
    (void)self;
    search_args s;
    /* Texts and plain numbers are parsed before the capsule is judged. The unsigned numbers, the
       buffer and the column sequence are converted only after call_enter. */
    if (search_parse(&s, args, kwargs) < 0) return NULL;
    call c;
    quendalog* db = (quendalog*)call_enter(&c, s.capsule, BOX_CONNECTION);
    if (db == NULL) return NULL;
    /* search_convert has already released whatever it took, so only the call needs leaving. */
    if (search_convert(&s) < 0) {
        call_leave(&c);
        return NULL;
    }
    quendalog_result* result = NULL;
    C_CALL(&c, rc, quendalog_search(db, &s.options, &result));
    /* The options point into the argument objects, so they are released only after the C call. */
    search_release(&s);
    return finish_local(&c, rc, rc == 0 ? take_result(result, INVALID_TEXT_FAILS) : NULL);
}

/* ---- Embedded cluster members. */

static const char cluster_open_message[] =
    "cluster member failed to start (bad options, locked directory, or startup timeout)";

static PyObject* qd_cluster_open(PyObject* self, PyObject* args) {
    (void)self;
    const char *directory, *cluster_id, *auth_file, *tls_cert, *tls_key, *tls_ca;
    unsigned int node_id;
    PyObject* members;
    unsigned long long startup_timeout_ms;
    int allow_psk;
    if (!PyArg_ParseTuple(args, "sO&OzzzzzO&p:cluster_open", &directory, unsigned_32, &node_id, &members,
                          &cluster_id, &auth_file, &tls_cert, &tls_key, &tls_ca, unsigned_64,
                          &startup_timeout_ms, &allow_psk))
        return NULL;
    /* Only a tuple of members is read; a list is refused with a _QdError. */
    if (!PyTuple_Check(members))
        return raise_qd_error(2, 4, "members must be a tuple of (id, address, role)");
    Py_ssize_t count = PyTuple_Size(members);
    /* At least one slot is allocated, so an empty member tuple still yields a non-NULL array. */
    quendalog_member* list = (quendalog_member*)PyMem_Calloc(count > 0 ? (size_t)count : 1, sizeof *list);
    if (list == NULL) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < count; i++) {
        unsigned int id;
        const char* address;
        int role;
        PyObject* entry = PyTuple_GetItem(members, i);
        /* The tuple parser takes only a tuple: anything else would reach it
         * as an internal misuse (SystemError) instead of the caller's. */
        if (!PyTuple_Check(entry)) {
            PyMem_Free(list);
            PyErr_SetString(PyExc_TypeError, "each member must be a tuple of (id, address, role)");
            return NULL;
        }
        /* The address points into the entry's str, which the members tuple keeps alive until the
           open returns. */
        if (!PyArg_ParseTuple(entry, "O&si", unsigned_32, &id, &address, &role)) {
            PyMem_Free(list);
            return NULL;
        }
        list[i].id = id;
        list[i].address = address;
        list[i].role = (quendalog_node_role)role;
    }
    quendalog_cluster_options_v2 o;
    memset(&o, 0, sizeof o);
    /* struct_size carries the size of the options structure this module was built with. */
    o.struct_size = sizeof o;
    o.directory = directory;
    o.node_id = node_id;
    o.members = list;
    o.member_count = (size_t)count;
    o.cluster_id = cluster_id;
    o.auth_file_path = auth_file;
    o.tls_cert_path = tls_cert;
    o.tls_key_path = tls_key;
    o.tls_ca_path = tls_ca;
    o.startup_timeout_ms = startup_timeout_ms;
    /* No argument reaches this field; it is always false here. */
    o.allow_insecure_test_tcp = false;
    o.allow_psk_only_loopback = allow_psk != 0;
    quendalog_cluster* cluster = NULL;
    int rc;
    Py_BEGIN_ALLOW_THREADS rc = quendalog_cluster_open_v2(&o, &cluster);
    /* The member array is freed once the open returns, whether it succeeded or failed. */
    Py_END_ALLOW_THREADS PyMem_Free(list);
    /* Failures carry the fixed message, not a handle's text, since no handle exists. */
    if (rc != 0) return raise_qd_error(rc, category_for_code(rc), cluster_open_message);
    if (cluster == NULL) return raise_qd_error(0, 9, cluster_open_message);
    return new_capsule(BOX_CLUSTER, cluster, NULL);
}

static PyObject* qd_cluster_close(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:cluster_close", &capsule)) return NULL;
    return close_box(capsule, BOX_CLUSTER);
}

/* Reads the state directly, without counting the call or releasing the interpreter lock. A stopped
   member answers (2, "") without calling the C interface. */
static PyObject* qd_cluster_state(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:cluster_state", &capsule)) return NULL;
    box* b = box_of(capsule, BOX_CLUSTER);
    if (b == NULL) return NULL;
    if (box_elsewhere(b)) return raise_foreign();
    if (b->handle == NULL) return Py_BuildValue("(is)", 2, "");
    char failure[128];
    failure[0] = '\0';
    int state = quendalog_cluster_state((quendalog_cluster*)b->handle, failure, sizeof failure);
    /* The last byte is forced to NUL in case the failure name filled the buffer. */
    failure[sizeof failure - 1] = '\0';
    PyObject* text = PyUnicode_DecodeUTF8(failure, (Py_ssize_t)strlen(failure), "replace");
    if (text == NULL) return NULL;
    return Py_BuildValue("(iN)", state, text);
}

/* leader comes from the "p" format, so any truthy object selects it. Cluster calls take no lock,
   and run concurrently with each other. */
static PyObject* qd_cluster_call(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    const char* request;
    int leader;
    if (!PyArg_ParseTuple(args, "Osp:cluster_call", &capsule, &request, &leader)) return NULL;
    call c;
    quendalog_cluster* cluster = (quendalog_cluster*)call_enter(&c, capsule, BOX_CLUSTER);
    if (cluster == NULL) return NULL;
    char* json = NULL;
    C_CALL(&c, rc, quendalog_cluster_call_json(cluster, request, leader != 0, &json));
    PyObject* value;
    if (rc == 0) {
        value = owned_text(json);
    } else {
        /* The JSON buffer is freed on failure too, in case the library allocated one. The member's
           error text is read after the interpreter lock is back. */
        quendalog_free(json);
        const char* text = quendalog_cluster_last_error(cluster);
        value = raise_qd_error(rc, category_for_code(rc), text && text[0] ? text : "cluster call failed");
    }
    call_leave(&c);
    return value;
}

/* ---- Remote clients. */

static const char remote_open_message[] =
    "remote open failed (invalid options, unreachable seeds, authentication "
    "failure, or database identity mismatch)";

static PyObject* qd_remote_open(PyObject* self, PyObject* args) {
    (void)self;
    PyObject *seeds, *expected;
    const char *tls_ca, *tls_cert, *tls_key, *auth_file;
    int allow_psk;
    Py_ssize_t pool_size;
    unsigned long long connect_timeout_ms, operation_timeout_ms, admission_timeout_ms;
    /* The integer timeouts pass through unsigned_64, so a negative value raises OverflowError
       before anything is opened. */
    if (!PyArg_ParseTuple(args, "OzzzzpnO&O&OO&:remote_open", &seeds, &tls_ca, &tls_cert, &tls_key,
                          &auth_file, &allow_psk, &pool_size, unsigned_64, &connect_timeout_ms, unsigned_64,
                          &operation_timeout_ms, &expected, unsigned_64, &admission_timeout_ms))
        return NULL;
    /* An empty tuple is refused before any options are built. */
    if (!PyTuple_Check(seeds) || PyTuple_Size(seeds) == 0)
        return raise_qd_error(2, 4, "seeds must be a non-empty tuple of strings");
    quendalog_remote_options o;
    memset(&o, 0, sizeof o);
    if (expected != Py_None) {
        if (!PyBytes_Check(expected)) {
            PyErr_SetString(PyExc_TypeError, "expected_database_id must be bytes or None");
            return NULL;
        }
        /* The database id must be exactly 16 bytes; for example, 15 or 17 bytes are refused with a
           _QdError. */
        if (PyBytes_Size(expected) != 16)
            return raise_qd_error(2, 4, "expected_database_id must be exactly 16 bytes");
        memcpy(o.expected_database_id, PyBytes_AsString(expected), 16);
        o.has_expected_database_id = true;
    }
    Py_ssize_t count = PyTuple_Size(seeds);
    /* count is at least 1 here, so the allocation is never of zero size. */
    const char** list = (const char**)PyMem_Calloc((size_t)count, sizeof(char*));
    if (list == NULL) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < count; i++) {
        /* A seed that is not a str raises TypeError, and the list is freed. */
        list[i] = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(seeds, i), NULL);
        if (list[i] == NULL) {
            PyMem_Free((void*)list);
            return NULL;
        }
    }
    o.seeds = list;
    o.seed_count = (size_t)count;
    o.tls_ca_path = tls_ca;
    o.tls_cert_path = tls_cert;
    o.tls_key_path = tls_key;
    o.auth_file_path = auth_file;
    o.allow_psk_only_loopback = allow_psk != 0;
    /* A negative pool size becomes 0; for example, -5 gives 0. */
    o.pool_size = pool_size < 0 ? 0 : (size_t)pool_size;
    o.connect_timeout_ms = connect_timeout_ms;
    o.operation_timeout_ms = operation_timeout_ms;
    o.write_admission_timeout_ms = admission_timeout_ms;
    quendalog_remote* remote = NULL;
    int rc;
    Py_BEGIN_ALLOW_THREADS rc = quendalog_remote_open(&o, &remote);
    /* The seed list is freed once the open returns, on success and on failure alike. */
    Py_END_ALLOW_THREADS PyMem_Free((void*)list);
    if (rc != 0) return raise_qd_error(rc, category_for_code(rc), remote_open_message);
    if (remote == NULL) return raise_qd_error(0, 9, remote_open_message);
    return new_capsule(BOX_REMOTE, remote, NULL);
}

static PyObject* qd_remote_close(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:remote_close", &capsule)) return NULL;
    return close_box(capsule, BOX_REMOTE);
}

/* Unlike finish_local, the error text is read from the remote handle after the interpreter lock is
   back, not from a copy made under a lock. */
static PyObject* finish_remote(call* c, int rc, quendalog_remote* remote, PyObject* value) {
    if (rc != 0) {
        Py_XDECREF(value);
        value = raise_remote_error(rc, remote);
    }
    call_leave(c);
    return value;
}

static PyObject* qd_remote_exec(PyObject* self, PyObject* args) {
    (void)self;
    PyObject *capsule, *tuple;
    const char* sql;
    if (!PyArg_ParseTuple(args, "OsO:remote_exec", &capsule, &sql, &tuple)) return NULL;
    params p;
    call c;
    quendalog_remote* remote = (quendalog_remote*)call_enter_params(&c, capsule, BOX_REMOTE, &p, tuple);
    if (remote == NULL) return NULL;
    quendalog_exec_result r;
    memset(&r, 0, sizeof r);
    C_CALL(&c, rc, quendalog_remote_exec(remote, sql, p.values, (size_t)p.count, &r));
    params_release(&p);
    /* A remote write carries no RETURNING rows, so the answer is the 3-tuple. */
    return finish_remote(&c, rc, remote, rc == 0 ? write_result(&r, 0, NULL) : NULL);
}

/* Batch rows: a non-empty tuple of equal-length tuples, row-major. */
static int bind_rows(params* p, PyObject* rows, size_t* per_row, size_t* row_count) {
    memset(p, 0, sizeof *p);
    /* Only the first row is checked for being a tuple here; the loop below checks the rest. */
    if (!PyTuple_Check(rows) || PyTuple_Size(rows) == 0 || !PyTuple_Check(PyTuple_GetItem(rows, 0))) {
        raise_qd_error(2, 4, "batch rows must be a non-empty tuple of tuples");
        return -1;
    }
    Py_ssize_t n_rows = PyTuple_Size(rows);
    /* The width comes from the first row. For example, ((1, 2), (3, 4), (5, 6)) gives width 2 and
       3 rows, so 6 values; the 6 sits at slot 2 * 2 + 1 = 5. */
    Py_ssize_t width = PyTuple_Size(PyTuple_GetItem(rows, 0));
    for (Py_ssize_t r = 0; r < n_rows; r++) {
        PyObject* row = PyTuple_GetItem(rows, r);
        if (!PyTuple_Check(row)) {
            raise_qd_error(2, 4, "batch rows must be a non-empty tuple of tuples");
            return -1;
        }
        if (PyTuple_Size(row) != width) {
            raise_qd_error(2, 4, "batch rows must all have the same length");
            return -1;
        }
    }
    /* The product of rows and width must fit in Py_ssize_t, or the allocation is refused as out of
       memory. Rows of width 0, such as ((), ()), pass with 0 values. */
    if (width > 0 && n_rows > PY_SSIZE_T_MAX / width) {
        PyErr_NoMemory();
        return -1;
    }
    if (params_alloc(p, n_rows * width) < 0) return -1;
    for (Py_ssize_t r = 0; r < n_rows; r++) {
        PyObject* row = PyTuple_GetItem(rows, r);
        for (Py_ssize_t i = 0; i < width; i++) {
            if (bind_value(p, r * width + i, PyTuple_GetItem(row, i)) < 0) {
                params_release(p);
                return -1;
            }
        }
    }
    *per_row = (size_t)width;
    *row_count = (size_t)n_rows;
    return 0;
}

static PyObject* qd_remote_exec_batch(PyObject* self, PyObject* args) {
    (void)self;
    PyObject *capsule, *rows;
    const char* sql;
    if (!PyArg_ParseTuple(args, "OsO:remote_exec_batch", &capsule, &sql, &rows)) return NULL;
    params p;
    size_t per_row = 0, row_count = 0;
    call c;
    quendalog_remote* remote = (quendalog_remote*)call_enter(&c, capsule, BOX_REMOTE);
    if (remote == NULL) return NULL;
    /* The capsule was judged by call_enter before any row is examined. */
    if (bind_rows(&p, rows, &per_row, &row_count) < 0) {
        call_leave(&c);
        return NULL;
    }
    quendalog_exec_result r;
    memset(&r, 0, sizeof r);
    C_CALL(&c, rc, quendalog_remote_exec_batch(remote, sql, p.values, per_row, row_count, &r));
    params_release(&p);
    return finish_remote(&c, rc, remote, rc == 0 ? write_result(&r, 0, NULL) : NULL);
}

static PyObject* qd_remote_query(PyObject* self, PyObject* args) {
    (void)self;
    PyObject *capsule, *tuple;
    const char* sql;
    int level;
    unsigned long long freshness_ms;
    /* freshness_ms passes through unsigned_64; level is passed on to the C call as given. */
    if (!PyArg_ParseTuple(args, "OsOiO&:remote_query", &capsule, &sql, &tuple, &level, unsigned_64,
                          &freshness_ms))
        return NULL;
    params p;
    call c;
    quendalog_remote* remote = (quendalog_remote*)call_enter_params(&c, capsule, BOX_REMOTE, &p, tuple);
    if (remote == NULL) return NULL;
    quendalog_result* result = NULL;
    C_CALL(&c, rc,
           quendalog_remote_query(remote, sql, p.values, (size_t)p.count, level, freshness_ms, &result));
    params_release(&p);
    return finish_remote(&c, rc, remote, rc == 0 ? take_result(result, INVALID_TEXT_FAILS) : NULL);
}

static PyObject* qd_remote_search(PyObject* self, PyObject* args, PyObject* kwargs) {
    (void)self;
    search_args s;
    if (search_parse(&s, args, kwargs) < 0) return NULL;
    call c;
    quendalog_remote* remote = (quendalog_remote*)call_enter(&c, s.capsule, BOX_REMOTE);
    if (remote == NULL) return NULL;
    if (search_convert(&s) < 0) {
        call_leave(&c);
        return NULL;
    }
    quendalog_result* result = NULL;
    /* Only the remote search passes the level and freshness that search_parse read. */
    C_CALL(&c, rc, quendalog_remote_search(remote, &s.options, s.level, s.freshness_ms, &result));
    search_release(&s);
    return finish_remote(&c, rc, remote, rc == 0 ? take_result(result, INVALID_TEXT_FAILS) : NULL);
}

static PyObject* qd_remote_resolve_pending(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:remote_resolve_pending", &capsule)) return NULL;
    call c;
    quendalog_remote* remote = (quendalog_remote*)call_enter(&c, capsule, BOX_REMOTE);
    if (remote == NULL) return NULL;
    quendalog_exec_result r;
    memset(&r, 0, sizeof r);
    C_CALL(&c, rc, quendalog_remote_resolve_pending(remote, &r));
    /* The answer carries the change count and the replayed flag, with no row id. */
    PyObject* value =
        rc == 0 ? Py_BuildValue("(LO)", (long long)r.changes, r.replayed ? Py_True : Py_False) : NULL;
    return finish_remote(&c, rc, remote, value);
}

static PyObject* qd_remote_status_json(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* capsule;
    if (!PyArg_ParseTuple(args, "O:remote_status_json", &capsule)) return NULL;
    call c;
    quendalog_remote* remote = (quendalog_remote*)call_enter(&c, capsule, BOX_REMOTE);
    if (remote == NULL) return NULL;
    char* json = NULL;
    C_CALL(&c, rc, quendalog_remote_status_json(remote, &json));
    PyObject* value = NULL;
    if (rc == 0) {
        value = owned_text(json);
    } else {
        /* The JSON buffer is freed on failure too, in case the library allocated one. */
        quendalog_free(json);
    }
    return finish_remote(&c, rc, remote, value);
}

/* ---- The module. */

#define FN(name, doc)                                                                                        \
    { #name, (PyCFunction)qd_##name, METH_VARARGS, doc }
/* The function is cast through a function type that takes no arguments before PyCFunction, the
   usual way to store a keyword-taking function in a method table. */
#define FN_KW(name, doc)                                                                                     \
    { #name, (PyCFunction)(void (*)(void))qd_##name, METH_VARARGS | METH_KEYWORDS, doc }

/* Every entry but version takes positional arguments. version is METH_NOARGS, so its args are NULL
   and unused. */
static PyMethodDef qd_methods[] = {
    FN(open, "open(path) -> capsule\n\nOpen or create a quendalog data directory. The handle belongs to this "
             "process: a child made by fork() is refused every call on it and opens its own."),
    FN(close, "close(capsule) -> None\n\nClose a connection; closing it again does nothing."),
    {"version", (PyCFunction)qd_version, METH_NOARGS, "version() -> str\n\nThe library's version."},
    FN(describe, "describe(capsule, sql) -> (parameter_count, column_count, read_only, has_tail)\n\n"
                 "Describe a statement without running it."),
    FN(query, "query(capsule, sql, params) -> (columns, rows)\n\nRun a read with a tuple of parameters."),
    FN(exec, "exec(capsule, sql, params) -> (changes, lastrowid, replayed, returning)\n\n"
             "Run one write statement with a tuple of parameters; exec_script runs several. A returned TEXT "
             "cell that is not valid UTF-8 comes as bytes."),
    FN(exec_script, "exec_script(capsule, sql) -> changes\n\nRun statements without parameters."),
    FN(begin, "begin(capsule) -> transaction\n\nStart a statement batch."),
    FN(tx_exec, "tx_exec(transaction, sql, params) -> None\n\nQueue a statement in a batch."),
    FN(tx_commit, "tx_commit(transaction) -> changes\n\nCommit a batch as one write."),
    FN(tx_close, "tx_close(transaction) -> None\n\nRelease a batch."),
    FN(session_open, "session_open(capsule) -> session\n\nOpen an exactly-once session."),
    FN(exec_idempotent, "exec_idempotent(capsule, session, sequence, sql) -> (changes, replayed)\n\n"
                        "Run a write at most once per session sequence."),
    FN(snapshot, "snapshot(capsule) -> None\n\nWrite a state anchor."),
    FN(backup, "backup(capsule, path) -> None\n\nCopy the database to a new directory."),
    FN(integrity_check, "integrity_check(capsule) -> None\n\nCheck the database and its history."),
    FN(expire_sessions, "expire_sessions(capsule, retain) -> expired\n\nForget all but the newest sessions."),
    FN_KW(search,
          "search(capsule, fts_table=None, vec_table=None, text=None, embedding=None, k=10, "
          "candidate_count=None, fusion=0, text_weight=1.0, vector_weight=1.0, metadata_table=None, "
          "metadata_id_column=None, metadata_columns=None, level=2, freshness_ms=0) -> (columns, rows)\n\n"
          "Hybrid full-text and vector search."),
    FN(cluster_open,
       "cluster_open(directory, node_id, members, cluster_id, auth_file, tls_cert, tls_key, tls_ca, "
       "startup_timeout_ms, allow_psk) -> capsule\n\nStart an embedded cluster member. The handle belongs to "
       "this process: a child made by fork() is refused every call on it."),
    FN(cluster_close, "cluster_close(capsule) -> None\n\nStop an embedded cluster member."),
    FN(cluster_state, "cluster_state(capsule) -> (state, failure)\n\nThe member's state and failure name."),
    FN(cluster_call, "cluster_call(capsule, request, leader) -> str\n\nSend one JSON request to the member."),
    FN(remote_open, "remote_open(seeds, tls_ca, tls_cert, tls_key, auth_file, allow_psk, pool_size, "
                    "connect_timeout_ms, operation_timeout_ms, expected_database_id) -> capsule\n\n"
                    "Open a client pool bound to one remote database. The handle belongs to this process: "
                    "a child made by fork() is refused every call on it and opens its own."),
    FN(remote_close, "remote_close(capsule) -> None\n\nClose a remote client."),
    FN(remote_exec, "remote_exec(capsule, sql, params) -> (changes, lastrowid, replayed)\n\n"
                    "Run one write exactly once."),
    FN(remote_exec_batch, "remote_exec_batch(capsule, sql, rows) -> (changes, lastrowid, replayed)\n\n"
                          "Run one statement per row as one atomic write."),
    FN(remote_query, "remote_query(capsule, sql, params, level, freshness_ms) -> (columns, rows)\n\n"
                     "Run a read at level 0 (any), 1 (leader) or 2 (linearizable)."),
    FN_KW(remote_search,
          "remote_search(capsule, fts_table=None, vec_table=None, text=None, embedding=None, k=10, "
          "candidate_count=None, fusion=0, text_weight=1.0, vector_weight=1.0, metadata_table=None, "
          "metadata_id_column=None, metadata_columns=None, level=2, freshness_ms=0) -> "
          "(columns, rows)\n\nHybrid search on the remote database."),
    FN(remote_resolve_pending, "remote_resolve_pending(capsule) -> (changes, replayed)\n\n"
                               "Settle a write whose outcome is unknown."),
    FN(remote_status_json, "remote_status_json(capsule) -> str\n\nThe status of a member, as JSON."),
    FN(live_begin, "live_begin(capsule) -> None\n\nStart an interactive transaction."),
    FN(live_exec, "live_exec(capsule, sql, params) -> (changes, lastrowid, replayed, returning)\n\n"
                  "Run one statement in the interactive transaction. A returned TEXT cell that is not valid "
                  "UTF-8 comes as bytes."),
    FN(live_savepoint, "live_savepoint(capsule, index) -> None\n\nMake a numbered savepoint."),
    FN(live_release_savepoint,
       "live_release_savepoint(capsule, index) -> None\n\nRelease a numbered savepoint."),
    FN(live_rollback_to_savepoint,
       "live_rollback_to_savepoint(capsule, index) -> None\n\nRoll back to a numbered savepoint."),
    FN(live_commit, "live_commit(capsule) -> changes\n\nCommit the interactive transaction."),
    FN(live_rollback, "live_rollback(capsule) -> None\n\nRoll back the interactive transaction."),
    FN(live_active, "live_active(capsule) -> bool\n\nWhether an interactive transaction is open."),
    FN(statement_parameter_name, "statement_parameter_name(capsule, sql, index) -> str\n\n"
                                 "The name of a statement's parameter, by 1-based index."),
    {NULL, NULL, 0, NULL},
};

/* The exception type is created only on the first execution and shared by every later one, since
   it is held in a static. */
static int qd_module_exec(PyObject* module) {
    if (qd_error_type == NULL) {
        qd_error_type = PyErr_NewExceptionWithDoc(
            "qdcore._qdcore._QdError", "Native quendalog error carrying code, category, and message.", NULL,
            NULL);
        if (qd_error_type == NULL) return -1;
    }
    /* PyModule_AddObject takes the reference only on success. The extra reference is dropped again
       on failure, so the static one survives either way. */
    Py_INCREF(qd_error_type);
    if (PyModule_AddObject(module, "_QdError", qd_error_type) < 0) {
        Py_DECREF(qd_error_type);
        return -1;
    }
    return 0;
}

/* The module exec slot creates the error type and the module is declared unsupported in
   subinterpreters, since qd_error_type is one static object for the whole process. */
static PyModuleDef_Slot qd_slots[] = {
    {Py_mod_exec, (void*)qd_module_exec},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, NULL},
};

/* The state size is 0, so the module holds no per-module state; all the state lives in the
   capsules and the static error type. */
static struct PyModuleDef qd_module = {
    PyModuleDef_HEAD_INIT,
    "qdcore._qdcore",
    "Thin native binding over the quendalog C ABI.",
    0,
    qd_methods,
    qd_slots,
    NULL,
    NULL,
    NULL,
};

/* Multi-phase initialisation: PyModuleDef_Init returns the definition, and the interpreter then
   runs qd_module_exec on the new module. */
PyMODINIT_FUNC PyInit__qdcore(void) { return PyModuleDef_Init(&qd_module); }
