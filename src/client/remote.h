// The remote client behind one remote C handle: a pool of cluster clients to
// the members of one cluster, the database identity it is bound to, one
// session for exactly-once writes, a first-in-first-out lane that admits one
// write at a time, and the one write whose outcome is still unknown.
//
// Pool: slot 0 carries every write (and leader reads when the read slots
// are busy); slots 1..n-1 serve reads round-robin. A slot belongs to the one
// thread that acquired it; no mutex is held during network I/O or sleeps.
// Identity: every new connection of every slot is probed with "status"
// before its first request (the connect hook of the cluster client), so a
// rotation or a redirect to a member of another database fails with
// DatabaseMismatch instead of serving its rows. The first identity learned
// (or the expected one) binds every slot.
//
// Exactly-once writes: a write carries the remote's session and the next
// sequence and is resent as the identical bytes every 50 ms while its
// outcome is unknown. Once its request may have reached a member it is
// settled only by success or by a refusal that says it did not run ("sql",
// "session", "bad_request", "forbidden", "too_large"); anything else, an
// "internal" answer included (a member may fail to write the reply of a
// commit), keeps it pending after operation_timeout_ms, and every later
// write fails with WritePending without I/O until resolvePending resends the
// same bytes and the member's session settles them. Only a success advances
// the sequence. A "session" refusal can follow a commit whose stored result
// expired, so a write failed that way may still have run.
//
// A member's refusal is returned as ServerRejected with its code and
// message in the caller's own ServerError, never in shared buffers, so
// concurrent calls cannot read each other's refusals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/arena.h"
#include "base/cursor.h"
#include "base/result.h"
#include "client/client.h"
#include "codec/json.h"
#include "platform/io.h"
#include "transport/configuration.h"
#include "transport/tls.h"

namespace quend::remote {

inline constexpr std::size_t max_seeds = 36;
inline constexpr std::size_t max_slots = 64;
inline constexpr std::size_t max_batch_rows = 1024;
inline constexpr std::uint64_t default_connect_timeout_ms = 5000;
inline constexpr std::uint64_t default_operation_timeout_ms = 10000;
inline constexpr std::uint64_t transport_connect_timeout_ms = 10000;
inline constexpr std::uint64_t retry_pause_ms = 50;
inline constexpr std::uint64_t admission_poll_ms = 10;
inline constexpr std::size_t server_code_capacity = 64;
inline constexpr std::size_t server_message_capacity = 256;

struct OpenOptions {
    std::optional<U128> expected_database_id;
    std::span<const std::string_view> seeds;
    std::optional<tls::Config> tls;
    const char* auth_file_path = nullptr; // NUL-terminated, or null
    std::size_t pool_size = 0;            // 0: twice the seeds within 4..32
    std::uint64_t connect_timeout_ms = 0;
    std::uint64_t operation_timeout_ms = 0;
    std::uint64_t write_admission_timeout_ms = 0; // 0: no limit
    bool allow_psk_only_loopback = false;
};

enum class AcquireKind : std::uint8_t { write = 0, read_any = 1, read_leader = 2 };
enum class Level : std::uint8_t { any = 0, leader = 1, linearizable = 2 };
std::string_view levelName(Level level);

// One typed value, shaped like the node's prepared value (the same tag
// numbers); the bytes of a text or blob are borrowed.
struct Value {
    enum class Tag : std::uint8_t { null_value = 0, integer = 1, real = 2, text = 3, blob = 4 };
    Tag tag = Tag::null_value;
    std::int64_t integer = 0;
    double real = 0.0;
    std::span<const std::uint8_t> bytes;
};
using Row = std::span<const Value>;

// A typed answer: column names and cells, every byte in `arena`.
struct TypedResult {
    Arena arena;
    std::span<const std::string_view> columns;
    std::span<const Row> rows;
};

struct ExecInfo {
    std::int64_t changes = 0;
    std::optional<std::int64_t> last_insert_rowid;
    bool replayed = false;
};

// A member's refusal of one call: its code (first 64 bytes) and message
// (first 256 bytes; the code again when the answer had none).
struct ServerError {
    std::array<char, server_code_capacity> code_buffer{};
    std::size_t code_len = 0;
    std::array<char, server_message_capacity> message_buffer{};
    std::size_t message_len = 0;

    void record(std::string_view code, std::optional<std::string_view> message);
    std::string_view code() const { return {code_buffer.data(), code_len}; }
    std::string_view message() const { return {message_buffer.data(), message_len}; }
};

// Owned request bytes, on the C allocator.
struct Request {
    struct Free {
        void operator()(char* p) const;
    };
    std::unique_ptr<char, Free> data;
    std::size_t size = 0;
    std::span<const std::uint8_t> span() const {
        return {reinterpret_cast<const std::uint8_t*>(data.get()), size};
    }
    std::string_view text() const { return {data.get(), size}; }
};

class Remote;

struct Slot {
    std::optional<client::ClusterConnection> connection;
    Remote* remote = nullptr;
    bool initialized = false;
    bool probed = false;
    bool in_use = false;
};

struct WriteTicket {
    WriteTicket* next = nullptr;
    bool granted = false;
};

struct Pending {
    std::uint64_t sequence = 0;
    Request request;
};

// A hybrid search as the member reads it; absent members stay out of the
// request.
struct SearchRequest {
    std::optional<std::string_view> fts_table;
    std::optional<std::string_view> vec_table;
    std::optional<std::string_view> text;
    std::optional<std::span<const std::uint8_t>> embedding;
    std::uint32_t k = 0;
    bool dbsf = false; // else rrf
    double text_weight = 1.0;
    double vector_weight = 1.0;
    std::optional<std::uint32_t> candidate_count;
    std::optional<std::string_view> metadata_table;
    std::optional<std::string_view> metadata_id_column;
    std::span<const std::string_view> metadata_columns;
};

// ---- Requests (remote_requests.cpp)

// `[` + typed-v1 values + `]`; a real is the JSON writer's shortest form,
// always with "." or an exponent (never an integer text the member would
// read as an integer). NonFiniteReal, InvalidUtf8 (a text value), OutOfMemory.
Status writeParamArray(server::JsonBuffer& out, std::span<const Value> values);
// The exec request up to its session members: op, sql, format, then
// "params" (only with values) or "param_batch".
Result<Request> buildExecPrefix(std::string_view sql, std::span<const Value> params);
Result<Request> buildExecBatchPrefix(std::string_view sql, std::span<const Row> rows);
// A prefix with `,"session":N,"sequence":M}` appended.
Result<Request> finishExecRequest(const Request& prefix, std::uint64_t session, std::uint64_t sequence);
Result<Request> buildQueryRequest(std::string_view sql, std::span<const Value> params, Level level,
                                  std::uint64_t freshness_ms);
Result<Request> buildSearchRequest(const SearchRequest& search, Level level, std::uint64_t freshness_ms);

// ---- Answers (remote_answers.cpp)

// A typed query answer: InvalidResponse for any other shape (a text that is
// not UTF-8 included), ServerRejected with `server` filled for a refusal.
Result<TypedResult> parseTypedQuery(std::span<const std::uint8_t> body, ServerError& server);
// A status answer's database id when it is usable: InvalidResponse,
// TypedV1Unsupported.
Result<U128> statusIdentity(std::span<const std::uint8_t> body);

class Remote {
  public:
    // Time-out defaults, seeds (NoSeeds, TooManySeeds, InvalidEndpoint,
    // DuplicateSeed, UnixSeedNotAlone), the key file, the transport policy,
    // the pool size, then slot 0 probed before it returns.
    static Result<std::unique_ptr<Remote>> open(io::Runtime& rt, const OpenOptions& options);
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;
    // Frees whatever is left; close() must have run when any call was made.
    ~Remote();

    // ---- Operations (each on the caller's thread)
    Result<ExecInfo> exec(std::string_view sql, std::span<const Value> params, ServerError& server);
    // EmptyBatch, TooManyStatements before the lane.
    Result<ExecInfo> execBatch(std::string_view sql, std::span<const Row> rows, ServerError& server);
    // A built query or search request on a slot of the level's kind.
    Result<TypedResult> query(const Request& request, Level level, ServerError& server);
    // The raw status answer of a leader-read slot, not following redirects.
    Result<wire::Bytes> statusJson();
    Result<ExecInfo> resolvePending(ServerError& server);
    // Sets closing, wakes every waiter and waits until the lane is free and
    // no slot is in use; later acquires and admissions fail with Closed.
    void close();

    // ---- Pool (remote_pool.cpp)
    Result<Slot*> acquire(AcquireKind kind);
    void release(Slot& slot);
    Status probeSlot(Slot& slot);
    std::size_t slotCount() const { return slot_count_; }
    std::size_t slotIndex(const Slot& slot) const { return std::size_t(&slot - slots_.data()); }

    // ---- Write lane and session (remote_write.cpp)
    Status acquireWriteLane();
    void releaseWriteLane();
    bool hasPending() const { return pending_.has_value(); }
    std::optional<std::uint64_t> sessionId() const { return session_id_; }
    std::uint64_t nextSequence() const { return next_sequence_; }

  private:
    explicit Remote(io::Runtime& rt) : rt_(&rt) {}
    friend struct RemoteAccess;

    Status probeOnce(Slot& slot);
    Status checkIdentity(std::span<const std::uint8_t> status_body);
    static Status hookProbe(void* context, client::Connection& connection);
    void initSlot(Slot& slot);
    Status ensureSession(Slot& slot, ServerError& server);
    Result<ExecInfo> driveWrite(Slot& slot, const Request& request, bool maybe_sent, ServerError& server);
    Result<ExecInfo> driveNewWrite(const Request& prefix, ServerError& server);
    std::uint64_t elapsedMs(std::uint64_t start_nanos) const;

    io::Runtime* rt_;
    // identity
    io::Mutex identity_mutex_;
    std::optional<U128> database_id_;
    // configuration
    Arena arena_; // seed texts
    std::array<client::Endpoint, max_seeds> endpoint_storage_{};
    std::size_t endpoint_count_ = 0;
    std::optional<tls::Context> tls_context_;
    std::optional<configuration::Secret> secret_;
    client::Transport transport_;
    std::uint64_t connect_timeout_ms_ = default_connect_timeout_ms;
    std::uint64_t operation_timeout_ms_ = default_operation_timeout_ms;
    std::uint64_t write_admission_timeout_ms_ = 0;
    // pool and write lane, under pool_mutex_
    io::Mutex pool_mutex_;
    io::Condition pool_cond_;
    io::Condition write_cond_;
    std::array<Slot, max_slots> slots_{};
    std::size_t slot_count_ = 0;
    std::size_t next_read_slot_ = 0;
    bool closing_ = false;
    bool write_gate_busy_ = false;
    WriteTicket* write_queue_head_ = nullptr;
    WriteTicket* write_queue_tail_ = nullptr;
    // session: touched only by the holder of the write lane
    std::optional<std::uint64_t> session_id_;
    std::uint64_t next_sequence_ = 1;
    std::optional<Pending> pending_;
};

// Releases a slot, or the write lane, on every path out of a call.
struct SlotHold {
    Remote& remote;
    Slot& slot;
    ~SlotHold() { remote.release(slot); }
};
struct LaneHold {
    Remote& remote;
    ~LaneHold() { remote.releaseWriteLane(); }
};

inline std::span<const std::uint8_t> textBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace quend::remote
