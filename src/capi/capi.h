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
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <unistd.h>

#include "base/error.h"
#include "base/result.h"
#include "client/client.h"
#include "client/remote.h"
#include "node/node.h"
#include "platform/io.h"
#include "platform/thread.h"
#include "server/gateway.h"
#include "server/server_options.h"
#include "sqlite/prepared.h"
#include "transport/configuration.h"
#include "transport/tls.h"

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
// once leave one whole text with its own category, never a mix of both. One
// record serves the local, embedded and remote handles.
//
// A reader gets a pointer into the handle that keeps its text until the
// handle's next failing call, whatever other handles do: not into `buffer`,
// which the next failure on any thread rewrites, but into a copy the handle
// keeps for the reading thread. A thread's copy is rewritten only by that
// thread's own next read, after the handle failed again, so a thread still
// reading an older text while others fail sees it whole. Copies are
// `reader_copies` per handle; a thread beyond them takes over the copy read
// longest ago whose text a later failure has already replaced, or shares a
// copy that holds the current text.
struct LastError {
    static constexpr std::size_t reader_copies = 8;
    struct Copy {
        std::thread::id reader;    // the thread it is kept for; none: free
        std::uint64_t failure = 0; // the failure whose text it holds
        std::uint64_t read_at = 0; // the read that last handed it out
        std::array<char, error_text_capacity + 1> text{};
    };

    mutable io::Mutex mutex;
    int category = category_none;
    std::uint64_t failures = 0; // failing calls recorded so far
    std::array<char, error_text_capacity + 1> buffer{};
    mutable std::array<Copy, reader_copies> copies{};
    mutable std::uint64_t reads = 0;

    // Records `text` (cut to its first 511 bytes) with `category`.
    void set(std::string_view text, int category);
    // The text, NUL-terminated, unchanged until the handle's next failing
    // call (or its release).
    const char* read() const;
    int readCategory() const;
};

// ---- The process a handle belongs to

// A handle belongs to the process that opened it. A child of fork() holds a
// copy of its parent's handle: the same descriptors and lock on the data
// directory, the same connections to members, and locks that a thread of
// the parent may have held at the fork and that nobody in the child will
// ever release. Used from the child, the copy would corrupt what the parent
// still uses, or hang. So every function refuses a handle opened in another
// process before it touches anything of the handle, its locks included
// (code 2, nothing recorded); the last-error functions then answer the
// refusal's text and category 4, and closing the copy releases nothing: it
// is left to the child's exit.
inline constexpr char foreign_process_text[] = "handle was opened in another process";

struct OwnerProcess {
    pid_t pid = ::getpid();
    bool elsewhere() const { return ::getpid() != pid; }
};

// The local handle behind `quendalog`.
struct Handle {
    OwnerProcess owner;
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

// ---- Cluster handles (capi_cluster.cpp, capi_cluster_open.cpp, capi_cluster_member.cpp)

inline constexpr std::uint64_t default_startup_timeout_ms = 10000;
inline constexpr std::uint64_t readiness_probe_pause_ms = 25;
inline constexpr std::uint64_t cluster_connect_timeout_ms = 10000;
inline constexpr std::size_t max_inline_secret = 4096;
inline constexpr std::uint8_t exit_code_running = 255;

// One member as the options name it; the address is the caller's text.
struct EmbeddedMember {
    std::string_view address;
    std::uint32_t id = 0;
    roles::Role role = roles::Role::data_voter;
};

// The member options after the argument checks, still borrowing the
// caller's texts. The key is the inline one or the loaded file's.
struct EmbeddedOpenOptions {
    std::string_view directory;
    std::span<const EmbeddedMember> members;
    std::optional<std::string_view> cluster_id;
    std::optional<std::span<const std::uint8_t>> auth_secret;
    std::optional<tls::Config> tls;
    std::uint64_t startup_timeout_ms = default_startup_timeout_ms;
    std::uint32_t node_id = 0;
    bool allow_insecure_test_tcp = false;
    bool allow_psk_only_loopback = false;
};

// The option checks, in order, before anything is copied or started: the
// member count, ids and address texts, voters and a data voter; each
// member's address; this member among them; the rules of Unix sockets and
// of the two test transports. InsecureTcpNeedsLoopback: plain test TCP
// serves anyone who reaches the port and lets them crash the application
// through a fail point, so every member's host must be a numeric loopback
// address (127.0.0.0/8 or ::1).
Status validateEmbeddedOptions(const EmbeddedOpenOptions& options);

// The code of an open that failed: 2 for a refused option, 4 otherwise.
int clusterOpenErrorCode(Error error);

// A running member inside this process and the handle's connection to its
// cluster. It lives at a fixed address (the member thread and the client
// connection point into it) from a successful open until close.
//
// Memory: every text the server, the gateway and the client connection
// borrow is a copy held here; the pre-shared key is copied into one
// allocation of `key_allocator`, overwritten with zeros before it is
// released. The member thread writes exit_code, then finished, and the
// failure name's bytes before its length; callers read them without locks.
struct Embedded {
    explicit Embedded(io::Runtime& runtime) : rt(&runtime) {}
    Embedded(const Embedded&) = delete;
    Embedded& operator=(const Embedded&) = delete;
    ~Embedded();

    io::Runtime* rt;
    configuration::Allocator key_allocator;
    server_options::ServeOptions serve_options;
    gateway::Options gateway_options;

    // Copied texts: the directory, each member's address, the TLS paths.
    std::string directory;
    std::array<std::string, server_options::max_members> addresses;
    std::array<std::string, 3> tls_paths;
    std::span<std::uint8_t> auth_secret; // in key_allocator's memory; empty: none

    std::array<client::Endpoint, server_options::max_members> endpoints{};
    std::size_t endpoint_count = 0;
    std::array<client::Endpoint, server_options::max_members> backends{};
    std::array<std::uint32_t, server_options::max_members> backend_ids{};
    std::size_t backend_count = 0;
    client::Endpoint self_endpoint;
    std::size_t self_index = 0; // this member's place in `endpoints`
    std::optional<tls::Context> tls_client;
    client::Transport transport;
    std::optional<client::ClusterConnection> cluster;

    thread::Thread thread;
    io::Mutex client_mutex;
    bool gateway_mode = false;
    std::atomic<bool> gateway_shutdown{false};
    std::atomic<bool> listening{false};
    std::atomic<bool> finished{false};
    std::atomic<std::uint8_t> exit_code{exit_code_running};
    server_options::FailureName failure_name_buffer{};
    std::atomic<std::uint8_t> failure_name_len{0};

    // Starts the member and waits until it answers on its own address, or
    // fails (ServerStartupTimeout, ServerStartupFailed, a TLS or thread
    // error) with the member stopped and joined.
    Status open(const EmbeddedOpenOptions& options);
    // One request over the cluster connection, the caller holding
    // client_mutex: LocalNodeFailed or LocalNodeStopped once the member
    // ended, else the answer's bytes or the connection's error.
    Result<wire::Bytes> call(std::string_view request, bool require_leader);
    // Sets the stop flag; a gateway is also woken by a connect.
    void requestStop();
    // The first failure's name, once; later ones are dropped.
    void publishFailureName(Error error);
    // The member thread's body.
    void runServer();
    // The copied key's bytes as the server and the client read them.
    std::optional<std::span<const std::uint8_t>> secret() const;
};

// The record behind `quendalog_cluster`. A cluster handle's errors are
// texts only; every request records its error while it still holds the
// member's client_mutex, so the last error is the last request's.
struct ClusterHandle {
    OwnerProcess owner;
    io::Runtime rt;
    std::unique_ptr<Embedded> member;
    LastError last_error;
};

inline ClusterHandle* fromC(quendalog_cluster* c) { return reinterpret_cast<ClusterHandle*>(c); }
inline const ClusterHandle* fromC(const quendalog_cluster* c) {
    return reinterpret_cast<const ClusterHandle*>(c);
}
inline quendalog_cluster* toC(ClusterHandle* c) { return reinterpret_cast<quendalog_cluster*>(c); }

// The open behind both exported opens, after the struct_size check: the
// argument checks, the key file, the member's start. Key bytes (loaded or
// copied) live in `key_allocator`'s memory, which a test replaces to see
// them wiped.
int clusterOpen(const quendalog_cluster_options_v2& options, quendalog_cluster** out_handle,
                configuration::Allocator key_allocator);
// ---- end of cluster handles
// ---- Remote handles (capi_remote.cpp, capi_remote_ops.cpp)

// The record behind `quendalog_remote`: its own I/O runtime, the remote
// client and the handle's last error. `calls` counts the threads inside the
// handle's functions; close waits until it is zero before freeing, so a
// call woken with Closed, or one not yet at its slot, never writes into a
// freed handle.
struct RemoteHandle {
    OwnerProcess owner;
    io::Runtime rt;
    std::unique_ptr<remote::Remote> remote;
    LastError last_error;
    io::Mutex calls_mutex;
    io::Condition calls_cond;
    std::size_t calls = 0;
};

inline RemoteHandle* fromC(quendalog_remote* r) { return reinterpret_cast<RemoteHandle*>(r); }
inline const RemoteHandle* fromC(const quendalog_remote* r) {
    return reinterpret_cast<const RemoteHandle*>(r);
}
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
