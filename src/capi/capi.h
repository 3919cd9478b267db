// The C interface's common ground: the result codes every exported function
// returns, the error categories a handle records beside its last-error text,
// the one mapping of the program-wide error set onto both, and the records
// behind the header's opaque handles.
//
// The numbers are public (applications, the Python binding and the header's
// quendalog_error_category compare against them), so they never change. The
// mapping is the only place that decides how an internal error looks to a C
// caller; exported functions never pick codes or categories for node errors
// themselves. Argument checks that fail before any work (NULL handles and
// pointers) return misuse_code directly and record nothing.
//
// Memory that crosses the interface comes from the C allocator: handles,
// texts handed out through char** and the arenas of results, so that
// quendalog_free is plain free. Nothing here throws, and every allocation
// that can fail reports OutOfMemory instead.
#pragma once

#include <quendalog.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "client/remote.h"
#include "node/node.h"
#include "platform/io.h"
#include "sqlite/prepared.h"

namespace quend::capi {

// Result codes.
inline constexpr int ok_code = 0;          // success
inline constexpr int sql_code = 1;         // the SQL statement failed, or the session refused the request
inline constexpr int misuse_code = 2;      // invalid argument, misuse, wrong state, refused request
inline constexpr int integrity_code = 3;   // damage found, or the database identity differs
inline constexpr int unavailable_code = 4; // any other failure

// Error categories, read with quendalog_last_error_category.
inline constexpr int category_none = 0;
inline constexpr int category_constraint = 1;
inline constexpr int category_busy = 2;
inline constexpr int category_interrupt = 3;
inline constexpr int category_misuse = 4;
inline constexpr int category_storage = 5;
inline constexpr int category_integrity = 6;
inline constexpr int category_availability = 7;
inline constexpr int category_session = 8;
inline constexpr int category_sql_other = 9;
inline constexpr int category_validation = 10;

// SQLite's own account of a failed statement: the message saved by the node
// when the statement ran, else the live connection's current message and
// extended code. The caller picks the source; the mapping only reads it.
struct SqliteDetail {
    std::string_view message;
    int code = 0; // extended result code; its low 8 bits are the primary code
};

// What SqliteError, SqliteBusy and SqliteInterrupted report when there is no
// saved error and no live connection to ask.
inline constexpr SqliteDetail no_live_connection{"no live database connection", 0};

struct MappedError {
    int code = ok_code;
    int category = category_none;
    std::string_view text; // static, or borrowed from the SqliteDetail passed in
};

// The category of one of the three SQLite errors: Busy and Interrupted by
// their name, SqliteError by the primary code (busy and locked, interrupt,
// corrupt, constraint; anything else is "other SQL").
int sqliteCategory(Error error, int sqlite_code);

// How an error reaches a C caller. `sqlite` is read only for the three SQLite
// errors, whose text is SQLite's message rather than the error's name.
MappedError mapError(Error error, SqliteDetail sqlite = no_live_connection);

// ---- Handles (capi_handle.cpp)

inline constexpr char version_text[] = "0.7.0";
inline constexpr std::size_t error_text_capacity = 511;

// A handle's last error: the handle's, not a thread's. It is written and
// read under its own lock, so two threads that fail calls on one handle at
// once leave one whole text with its own category, never a mix of both, and
// each reader copies it whole. One record serves the local, embedded and
// remote handles.
struct LastError {
    mutable io::Mutex mutex;
    int category = category_none;
    std::array<char, error_text_capacity + 1> buffer{};

    // Records `text` (cut to its first 511 bytes) with `category`.
    void set(std::string_view text, int category);
    // A whole copy in a buffer of the calling thread, valid until that
    // thread's next call of this function.
    const char* read() const;
    int readCategory() const;
};

// The local handle behind `quendalog`.
struct Handle {
    io::Runtime rt;
    std::unique_ptr<node::Node> node;
    LastError last_error;

    // Record `text` (cut to its first 511 bytes) with category 0 or the given one.
    void setError(std::string_view text) { setCategorizedError(text, category_none); }
    void setCategorizedError(std::string_view text, int category) { last_error.set(text, category); }
};

// Records the last error of `handle` for a node error and returns its C code.
// The three SQLite errors read the node's saved SQLite error, else its live
// connection's current one.
int mapError(Handle& handle, Error error);

// The records behind the opaque header types; the header never sees them.
inline Handle* fromC(quendalog* db) { return reinterpret_cast<Handle*>(db); }
inline const Handle* fromC(const quendalog* db) { return reinterpret_cast<const Handle*>(db); }
inline quendalog* toC(Handle* h) { return reinterpret_cast<quendalog*>(h); }

// The number a C caller stored in an enumeration field. C lets any int
// through, while C++ may assume a value within the enumeration's range, so
// the field is read as the int it is.
template <class Enum> int enumNumber(const Enum& field) {
    static_assert(sizeof(Enum) == sizeof(int));
    int number;
    std::memcpy(&number, &field, sizeof number);
    return number;
}

// ---- Values (capi_values.cpp)

inline constexpr std::size_t max_values = 65536;
inline constexpr std::size_t max_value_bytes = 67108864;

// Prepared values converted from C cells, on the C allocator. Text and blob
// values point into the caller's memory, which must stay unchanged until the
// call they were converted for returns.
class Values {
  public:
    Values() = default;
    Values(Values&& o) noexcept : count_(std::exchange(o.count_, 0)) {
        if (o.data_ == o.few_.data()) {
            few_ = o.few_;
            data_ = few_.data();
            o.data_ = nullptr;
        } else {
            data_ = std::exchange(o.data_, nullptr);
        }
    }
    Values& operator=(Values&&) = delete;
    Values(const Values&) = delete;
    ~Values() {
        if (data_ != few_.data()) std::free(data_);
    }
    std::span<const prepared::Value> span() const { return {data_, count_}; }

  private:
    friend Result<Values> valuesFromC(const quendalog_value* values, std::size_t count);
    // A call's few values (a point read's key) need no allocation.
    static constexpr std::size_t few_capacity = 4;
    std::array<prepared::Value, few_capacity> few_{};
    prepared::Value* data_ = nullptr;
    std::size_t count_ = 0;
};

// Checked in this order: a count of 0 is an empty list whatever the
// pointer; NullValues; TooManyValues (above 65536); OutOfMemory; then per
// value InvalidValueType, ValueTooLarge (above 64 MiB), NullValueBytes
// (a text or blob of non-zero length without bytes).
Result<Values> valuesFromC(const quendalog_value* values, std::size_t count);

// Records a failed conversion's name with `category` and returns 2. The
// category differs between functions, and callers compare against it.
int valuesFailed(Handle& handle, Error error, int category);

// ---- Results (capi_results.cpp)

// The record behind `quendalog_result`: typed rows and NUL-terminated copies
// of the column names, all in the result's one arena. Read-only once made,
// independent of the handle that produced it.
struct ResultHandle {
    node::TypedResult result;
    std::span<const char*> column_names;
};

inline ResultHandle* fromC(quendalog_result* r) { return reinterpret_cast<ResultHandle*>(r); }
inline const ResultHandle* fromC(const quendalog_result* r) {
    return reinterpret_cast<const ResultHandle*>(r);
}
inline quendalog_result* toC(ResultHandle* r) { return reinterpret_cast<quendalog_result*>(r); }

// Takes over `result`; on OutOfMemory the result is released.
Result<ResultHandle*> typedResultHandle(node::TypedResult&& result);

// {"columns":[...],"rows":[[...],...]} without white space, every non-NULL
// cell as a JSON string, NUL-terminated on the C allocator; OutOfMemory, or
// InvalidUtf8 with `invalid_column` set to the first column whose name or
// cell is not valid UTF-8.
Result<char*> resultJson(const node::QueryResult& result, std::size_t& invalid_column);

// A read query without limits rendered as JSON into *json_out: 0, the mapped
// node error, 1 (category 9) naming a column that is not valid UTF-8, or 4
// (last error unchanged) when rendering ran out of memory.
int queryPreparedJson(Handle& handle, const char* sql, std::span<const prepared::Value> values,
                      char** json_out);

// Hands `result` out as a result handle: 0, or 4 with the last error
// unchanged when the handle could not be made.
int handOut(node::TypedResult&& result, quendalog_result** out);

// The outcome of a write that may return rows: fills *exec_out when given
// (the insert rowid as the capture holds it), then hands the RETURNING rows
// out when there are some and the caller asked for them. The write is done
// whatever happens to its rows, so only handOut's 4 can follow.
int writeDone(const node::ExecResult& done, node::WriteCapture& capture, quendalog_exec_result* exec_out,
              quendalog_result** out_returning);

// ---- Remote handles (capi_remote.cpp, capi_remote_ops.cpp)

// The record behind `quendalog_remote`: its own I/O runtime, the remote
// client and the handle's last error. `calls` counts the threads inside the
// handle's functions; close waits until it is zero before freeing, so a
// call woken with Closed, or one not yet at its slot, never writes into a
// freed handle.
struct RemoteHandle {
    io::Runtime rt;
    std::unique_ptr<remote::Remote> remote;
    LastError last_error;
    io::Mutex calls_mutex;
    io::Condition calls_cond;
    std::size_t calls = 0;
};

inline RemoteHandle* fromC(quendalog_remote* r) { return reinterpret_cast<RemoteHandle*>(r); }
inline const RemoteHandle* fromC(const quendalog_remote* r) { return reinterpret_cast<const RemoteHandle*>(r); }
inline quendalog_remote* toC(RemoteHandle* r) { return reinterpret_cast<quendalog_remote*>(r); }

// One call inside a remote handle's function, from its first use of the
// handle to its last write of the handle's error.
class RemoteCall {
  public:
    explicit RemoteCall(RemoteHandle& handle);
    ~RemoteCall();
    RemoteCall(const RemoteCall&) = delete;
    RemoteCall& operator=(const RemoteCall&) = delete;

  private:
    RemoteHandle& handle_;
};

// Records the handle's last error for a remote client error and returns its
// code; a ServerRejected error reads the member's code and message from
// `server`, the refusal of this call alone.
int mapRemoteError(RemoteHandle& handle, Error error, const remote::ServerError& server = {});
// The code of a failed open, which has no handle to record a text on.
int remoteOpenErrorCode(Error error);
// The TLS paths are all three set or all three NULL.
bool validTlsOptions(const quendalog_remote_options& options);

} // namespace quend::capi
