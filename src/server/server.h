// The cluster server: one running member around its node. `serve` checks the
// options, opens the node, listens, runs the accept loop on the calling
// thread, one detached handler thread per admitted connection and one tick
// thread, and winds everything down in one order when the member stops.
//
// One mutex guards the whole record and every call into the node; every
// wait of request handling is a condition wait on it. Handler threads are
// detached: the member thread waits for `handler_count` to reach 0 before it
// frees the server, and a handler's last touch of the server is counting
// itself out under the mutex. A tracked connection is removed before its
// descriptor is closed, so a shutdown by number never reaches a reused one.
//
// One header for the whole server; each concern lives in its own file:
//   server_startup.cpp      the start-up checks, before anything is opened
//   server_summary.cpp      the start-up summary
//   server_listen.cpp       the owner-only Unix listener
//   server_generation.cpp   the member address book of one configuration
//   server_serve.cpp        start-up after the checks, the stop sequence
//   server_connections.cpp  accept loop, admission, deadlines, handler threads, stop, failure
//   server_hello.cpp        the hello, principals, revocations
//   server_client.cpp       the client loop and the backup stream
//   server_request.cpp      request parsing, typed values and cells
//   server_dispatch.cpp     dispatch, "status", "members", "leader", "stop"
//   server_tick.cpp         the tick thread, quorum and phase
//   server_rebuild.cpp      transport rebuild, adopting a configuration
//   peer_sender.cpp         outgoing peer links: queues, admission, the sender thread
//   server_peer.cpp         the peer loop: frames from other members
//   server_pump.cpp         the outbox, learners, frontiers and the pump
//   server_write.cpp        the writer gate and the write operations
//   server_read.cpp         "query" and "search" at three levels, read errors
//   server_fence.cpp        the read fence, and resolving fence and wait waiters
//   server_maintenance.cpp  "wait", "anchor", "integrity", "hash", test controls
//   server_transfer.cpp     state transfer requests, registry fetch, installation notices
//   server_transfer_serve.cpp    pinning and streaming an image to a peer
//   server_transfer_receive.cpp  the history probe, staging and installing an image
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "node/node.h"
#include "platform/io.h"
#include "platform/io_net.h"
#include "platform/thread.h"
#include "server/diagnostic.h"
#include "server/server_options.h"
#include "server/server_waiters.h"
#include "sqlite/prepared.h"
#include "storage/registry.h"
#include "storage/roles.h"
#include "storage/trim.h"
#include "transport/configuration.h"
#include "transport/tls.h"
#include "transport/transport_auth.h"
#include "transport/wire.h"

namespace quend::server {

inline constexpr std::uint8_t exit_clean = 0;
inline constexpr std::uint8_t exit_refused = 2;
inline constexpr std::uint8_t exit_failed = 4;

inline constexpr std::uint64_t max_mmap_size = 1073741824;
// The longest one client statement may run on a member. The leader's
// heartbeats go on while a statement (or the work of a write after it)
// holds the server mutex, for this long plus a second; past that the
// member is taken to be stuck and stops looking alive.
inline constexpr std::uint64_t statement_time_limit_ms = 10000;
inline constexpr std::uint64_t held_heartbeat_limit_ms = statement_time_limit_ms + 1000;
inline constexpr int listen_backlog = 128;

// ---- Start-up checks (server_startup.cpp)

// True exactly for the texts "127.0.0.1" and "::1": no other loopback
// address, no name.
bool isNumericLoopback(std::string_view host);

// The "invalid cluster configuration" diagnostic with `message`; yields 2.
Result<std::uint8_t> reportConfig(const diagnostic::ReportWriter& writer, std::string_view message);

// What the checks hand on to the node's open and the member generation.
struct StartupPlan {
    registry::VoterIds voters; // ascending
    roles::Role role = roles::Role::data_voter;
    // One registry record per member (or this member's own listen endpoint
    // for an empty member list); none for a Unix-socket member.
    bool has_records = false;
    std::array<registry::NodeRecord, registry::max_nodes> records = {};
    std::size_t record_count = 0;

    std::span<const registry::NodeRecord> recordList() const { return {records.data(), record_count}; }
};

struct StartupCheck {
    // 0: every check passed and `plan` holds; else 2 or 4, the diagnostic
    // already written.
    std::uint8_t refusal_status = 0;
    StartupPlan plan;

    bool refused() const { return refusal_status != 0; }
};

// The start-up checks, in their fixed order, before anything is opened:
// option values, fault and transport switches, the key files' metadata, the
// enrollment issuer's CA files, the listener rules and the member registry.
// Touches no file but reading those. An error is a failed write to the
// report writer.
Result<StartupCheck> checkStartup(io::Runtime& rt, const server_options::ServeOptions& options,
                                  const diagnostic::ReportWriter& writer);

// ---- Start-up summary (server_summary.cpp)

struct StartupSummary {
    std::uint32_t node_id = 0;
    roles::Role role = roles::Role::data_voter;
    std::string_view directory;
    std::optional<std::string_view> listen_unix; // else host and port
    std::string_view listen_host;
    std::uint16_t listen_port = 0;
    std::string_view transport;   // transportKind()
    std::size_t member_count = 0; // an empty member list counts as 1
    std::uint64_t configuration_id = 0;
};

// How the member's listener is secured, as the summary names it.
std::string_view transportKind(const server_options::ServeOptions& options);

// Writes the summary block and flushes.
Status writeStartupSummary(const StartupSummary& summary, const diagnostic::ReportWriter& writer);

// ---- Listener (server_listen.cpp)

// A listening Unix-domain socket at `path` (backlog 128) whose file carries
// exactly `mode` and never more. NameTooLong over 108 bytes; SocketPathExists
// when the path exists (never removed: it may be another member's);
// PermissionChangeFailed, with no file left, when the bits cannot be set.
Result<io::Fd> listenUnixSocket(io::Runtime& rt, std::string_view path, std::uint16_t mode);

// ---- Member generations (server_generation.cpp)

// The member addresses of one transport configuration, this member
// included, with their host texts held in place. A running server keeps
// every generation it built until it is freed.
struct MemberGeneration {
    std::uint64_t configuration_id = 0;
    std::array<server_options::PeerAddress, registry::max_nodes> members = {};
    std::size_t member_count = 0;

    std::span<const server_options::PeerAddress> memberList() const { return {members.data(), member_count}; }
};

// From the decided registry when there is one (its records in order, each
// endpoint split at its last colon into a host and a decimal 16-bit port,
// else InvalidEndpoint; its configuration id), otherwise the configured
// members and `identity_configuration_id`.
Result<MemberGeneration> buildMemberGeneration(const std::optional<registry::Decided>& decided,
                                               std::uint64_t identity_configuration_id,
                                               std::span<const server_options::PeerAddress> configured);
// The same from an open node.
Result<MemberGeneration> buildMemberGeneration(const node::Node& node,
                                               std::span<const server_options::PeerAddress> configured);

// The member of a generation with that id, or null.
const server_options::PeerAddress* findMember(const MemberGeneration& generation, std::uint32_t id);

// ---- Principals (server_hello.cpp)

inline constexpr std::size_t max_admin_name = 32;

struct AdminName {
    std::array<char, max_admin_name> bytes{};
    std::uint8_t len = 0;

    // None for an empty name or one over 32 bytes.
    static std::optional<AdminName> from(std::string_view name);
    std::string_view text() const { return {bytes.data(), len}; }
};

struct Principal {
    enum class Kind : std::uint8_t { anonymous, node, admin };
    Kind kind = Kind::anonymous;
    std::uint32_t node_id = 0; // kind node
    AdminName admin;           // kind admin

    // From a peer certificate's common name (empty: no certificate).
    static Principal fromCommonName(std::string_view common_name);
};

// ---- Requests (server_request.cpp)

inline constexpr std::size_t max_request_depth = 32;

// One typed-v1 value as the request carries it: what its "t" names and the
// one member that type reads ("i", "r" or "v"), when present. The parse
// type-checks the other members and keeps nothing of them: a request may
// hold millions of these.
struct WireParam {
    enum class Type : std::uint8_t { null_value, integer, real, text, blob, unknown };
    Type type = Type::unknown;
    bool present = false;    // the member the type reads
    std::uint32_t bytes = 0; // text, blob: the length of "v"
    union {
        std::int64_t i = 0;
        double r;
        const char* v;
    };
    std::string_view text() const { return {v, bytes}; }
};

// One row of "param_batch": a run of the request's `batch_params`. Eight
// bytes, as a body may hold a row for every three of its bytes.
struct WireRow {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// A parsed client request. Every view points into its ParsedRequest (the
// body or the arena), which lives as long as the request.
struct Request {
    std::string_view op;
    std::optional<std::uint64_t> session;
    std::optional<std::string_view> sql;
    std::optional<std::string_view> level;
    std::optional<std::uint64_t> applied;
    std::optional<std::uint64_t> sequence;
    std::optional<bool> leader;
    std::optional<std::uint64_t> delay_ms;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> freshness_ms;
    std::optional<std::uint64_t> retain;
    std::optional<std::string_view> name;
    std::optional<std::uint32_t> node_id;
    std::optional<std::uint64_t> ttl_seconds;
    std::optional<std::uint64_t> operation;
    std::optional<std::uint64_t> expected_config;
    std::optional<std::uint32_t> old_node;
    std::optional<std::uint32_t> new_node;
    std::optional<std::string_view> endpoint;
    std::optional<std::string_view> fts_table, vec_table, text, embedding;
    std::optional<std::uint32_t> k, candidate_count;
    std::optional<std::string_view> fusion;
    std::optional<double> text_weight, vector_weight;
    std::optional<std::string_view> metadata_table, metadata_id_column;
    // At most metadata_column_limit + 1 are kept: the planner refuses a
    // longer list whatever it holds, and a body may hold millions.
    std::optional<std::span<const std::string_view>> metadata_columns;
    std::optional<std::string_view> format;
    std::optional<std::span<const WireParam>> params;
    std::optional<std::span<const WireRow>> param_batch;
    std::span<const WireParam> batch_params; // the values of every row, in order

    std::span<const WireParam> row(const WireRow& r) const { return batch_params.subspan(r.first, r.count); }
};

// A request with the storage its views point into: the body itself, whose
// strings were unescaped in place, and an arena for the arrays.
struct ParsedRequest {
    wire::Bytes body;
    Arena arena;
    Request request;
};

// One JSON object with the members above; MalformedJson for anything the
// protocol refuses (the reply is then "bad_request", "malformed request").
// The request's strings are views into the body, each followed by a NUL.
// The first form parses the body it is given in place, the second a copy.
Result<std::unique_ptr<ParsedRequest>> parseRequest(wire::Bytes body);
Result<std::unique_ptr<ParsedRequest>> parseRequest(std::span<const std::uint8_t> body);

// True when the body is a well-formed request whose "op" equals `name`.
bool isOperation(std::span<const std::uint8_t> body, std::string_view name);

// The most values one statement can bind (SQLite's variable limit): a
// longer list can never match a statement, and is refused before each of
// its values is decoded.
inline constexpr std::size_t max_bound_params = 32766;
inline constexpr std::string_view too_many_params_message =
    "params exceed the 32766 values a statement can bind";

// The values of typed-v1 parameters, with views into the parameters' own
// bytes or into `arena` (decoded blobs); BadParam, or ParameterCountMismatch
// for more than max_bound_params.
Result<std::vector<prepared::Value>> decodeWireParams(Arena& arena, std::span<const WireParam> params);

// A typed result cell: null, or {"t":tag, value member}. A text that is not
// UTF-8 is InvalidUtf8 (nothing usable was written then).
Status writeTypedCell(JsonBuffer& out, const prepared::Value& value);

// ---- Replies (server_dispatch.cpp)

// {"ok":false,"error":code,"message":message}; the code is written verbatim,
// the message with each sequence that is not UTF-8 written as U+FFFD.
Status writeErrorResponse(JsonBuffer& out, std::string_view code, std::string_view message);

// ---- Peer senders (peer_sender.cpp)

class Server;

inline constexpr std::size_t sender_max_frames = 4096;
inline constexpr std::size_t sender_max_bytes = 134217728;
// Payload acknowledgements remembered per connection; the oldest makes way.
// Forgetting one only costs a payload sent again ahead of an envelope.
inline constexpr std::size_t sender_max_stored_payloads = 4096;

// One outgoing link to one peer: a bounded queue of whole frames and the
// thread that connects, authenticates and writes them in order. The sender
// owns a frame from the moment it is offered, queued or dropped.
struct PeerSender {
    struct GatedFrame {
        wire::Bytes frame;
        digest::Digest hash{};
    };

    Server* server = nullptr;
    server_options::PeerAddress peer;
    thread::Thread thread;
    bool spawned = false;

    // Guarded by `mutex`.
    std::deque<wire::Bytes> queue;
    std::size_t queue_bytes = 0;
    std::deque<GatedFrame> gated;
    std::size_t gated_bytes = 0;
    std::vector<digest::Digest> stored_payloads; // at most sender_max_stored_payloads
    std::size_t stored_next = 0;                 // the slot the next one replaces once full
    std::uint64_t enqueued_count = 0;
    std::optional<int> active_stream;
    bool connected = false;

    // Guarded by the server mutex.
    std::uint64_t learned_through = 0;
    std::uint64_t ready_advertised_configuration = 0;

    std::atomic<bool> stopped{false};
    io::Mutex mutex;
    io::Condition cond;

    bool enqueueLocked(wire::Bytes frame);
    bool enqueueChecked(wire::Bytes frame);
    void enqueue(wire::Bytes frame);
    bool enqueueBackpressure(wire::Bytes frame);
    bool gatePayload(wire::Bytes frame, const digest::Digest& hash);
    bool hasPayloadAck(const digest::Digest& hash);
    void ackPayload(const digest::Digest& hash);
    bool isConnected();
    void disconnect();
    void requestStop();
    void deinit();
    // The sender thread's body.
    void run();
};

using SenderList = std::vector<std::unique_ptr<PeerSender>>;

// ---- The server

// A frame read by a connection loop. A request is parsed in its body.
struct ConnectionFrame {
    wire::FrameKind kind = wire::FrameKind::hello;
    wire::Bytes body;
};

class Server {
  public:
    // One admitted connection. `socket` is the descriptor number the handler
    // owns; it is shut down (never closed) through this entry.
    struct TrackedConnection {
        std::uint64_t handshake_deadline_ms = 0; // server milliseconds; 0: none
        std::uint64_t idle_deadline_ms = 0;      // 0: none
        int socket = -1;
        std::optional<std::uint32_t> credential_node_id;
        bool closing = false;
        // Set by noteHandshakeComplete, and for an enrollment connection
        // by noteEnrollmentRequest.
        bool hello_done = false;
        std::uint64_t admitted_nanos = 0; // monotonic clock; orders eviction
        // The size of the connection's first whole TLS record or frame, once
        // its header was seen (0: not yet); it is heard once that many bytes
        // arrived (hello_progress.h).
        std::size_t first_unit_bytes = 0;
        // What the handler read before the hello finished, where the kernel
        // keeps no count of its own (a Unix socket): bytes and when the last
        // of them came (monotonic clock; 0: none yet).
        std::uint64_t heard_bytes = 0;
        std::uint64_t last_heard_nanos = 0;
    };

    enum class StopSource : std::uint8_t { local, rpc };

    // A one-shot event with its own lock: the stop sequence waits on it
    // without the server mutex.
    struct OneShot {
        io::Mutex mutex;
        io::Condition cond;
        bool set = false;
        void fire();
        // False when the deadline passed first.
        bool waitUntil(io::Runtime& rt, std::uint64_t deadline_nanos);
    };

    Server(io::Runtime& rt, const server_options::ServeOptions& options, std::unique_ptr<node::Node> node);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // --- connections (server_connections.cpp)
    // Runs until the shutdown flag is set or accepting fails for good, then
    // closes the listener.
    void acceptLoop();
    void acceptUntilStopped();
    // Admits a connection without waiting for anything: at a bound it
    // closes the connection past no hello that has done the least.
    Status noteHandlerStarted(int socket);
    // Records the size of a connection's first whole record or frame, seen
    // by its handler before it reads anything.
    void noteFirstUnit(int socket, std::size_t bytes);
    // Counts bytes a handler read before the hello finished, for a socket
    // the kernel keeps no count for; false once there is nothing more to
    // count (the hello finished or the connection is not tracked).
    bool noteHelloBytes(int socket, std::size_t bytes);
    void noteHandshakeComplete(int socket, std::optional<std::uint32_t> node_id);
    // An enrollment connection's whole request arrived: from now on it
    // holds its place under the idle deadline, as a connection past its
    // hello does.
    void noteEnrollmentRequest(int socket);
    // Under connections_mutex: the connection of `socket` is past its
    // hello, under the idle deadline instead of the handshake deadline.
    void holdPlaceLocked(int socket, std::optional<std::uint32_t> node_id);
    void noteConnectionActivity(int socket);
    // One whole frame; a frame of a kind other than `expected` is
    // InvalidFrame before its body is allocated or read.
    Result<ConnectionFrame> readConnectionFrame(int socket, wire::Reader& reader,
                                                transport_auth::Session* session,
                                                std::optional<wire::FrameKind> expected);
    void noteHandlerClosing(int socket);
    void noteHandlerFinished();
    void waitForHandlers();
    void requestShutdown(StopSource source);
    void wakeAcceptLoop();
    void wakeWaiters();
    void shutdown();
    void failLocked(Error error);
    void failEverything();
    void closeExpiredConnections();
    // Shuts down every tracked connection authenticated as a revoked node.
    void closeRevokedConnectionsLocked();
    std::uint64_t nowMs() const { return tick_count * options.tick_ms; }
    // The clock of connection deadlines: read without the server mutex,
    // which the tick count needs.
    std::uint64_t connectionNowMs() { return io.monotonicNanos() / 1'000'000; }
    std::size_t connectionLimit() const;
    // The most connections admitted at once that have not finished their
    // hello: half the limit, at least one.
    std::size_t preHelloLimit() const;
    // The live connection past no hello that has done the least (not heard
    // before heard, then as hello_progress.h orders them), or null; under
    // the lock.
    TrackedConnection* leastHeardLocked();

    // --- hello and client loop (server_hello.cpp, server_client.cpp)
    void serveConnection(int socket, wire::Reader& reader, wire::Writer& writer,
                         std::string_view common_name);
    void clientLoop(int socket, wire::Reader& reader, wire::Writer& writer, transport_auth::Session* session,
                    const Principal& principal);
    bool peerRevoked(std::uint32_t node_id);
    Status reloadRevocationsLocked();
    Status writeBackupError(wire::Writer& writer, transport_auth::Session* session, std::string_view code,
                            std::string_view message);
    // The streamed backup; an error ends the connection.
    Status backupStream(wire::Writer& writer, transport_auth::Session* session);

    // --- dispatch (server_dispatch.cpp)
    Status dispatch(std::span<const std::uint8_t> body, const Principal& principal, JsonBuffer& out);
    // The same on a request already parsed (or refused by the parse).
    Status dispatchParsed(const Result<std::unique_ptr<ParsedRequest>>& parsed, const Principal& principal,
                          JsonBuffer& out);
    // Whether to go on; `typed` tells the format. A refusal is written.
    bool typedFormat(const Request& request, JsonBuffer& out, bool& typed);
    Status writeNotLeader(JsonBuffer& out);
    // The consensus leader, else the leader last reported to this learner.
    std::optional<std::uint32_t> knownLeaderLocked() const;
    const MemberGeneration& membership() const { return *membership_.load(); }

    // --- tick (server_tick.cpp)
    void tickLoop();
    // The heartbeat thread: until the stop, every heartbeat interval,
    // heartbeatWhileHeld, waking every tick to see the stop. It never
    // takes the server mutex.
    void heartbeatLoop();
    // While the server mutex has been held for more than a tick (and not
    // past the statement limit plus a second), sends the leader's heartbeat
    // from the published state to the peers of its configuration.
    void heartbeatWhileHeld();
    // Publishes what a heartbeat sent without the mutex says: whether this
    // member leads (and is sound), its ballot and decided slot, and the
    // peers of its configuration. Called whenever the node may have moved.
    void publishHeartbeatLocked();
    // A follower whose leader's bytes arrived within the last two ticks:
    // the leader is sending (a large frame holds its heartbeats back), so
    // the tick tells the consensus it heard from its leader.
    bool leaderStillSendingLocked();
    bool quorumAvailableLocked() const;
    Result<std::string_view> membershipPhaseLocked();
    // The replication half of one tick, after the revocation reload: the
    // consensus tick, held votes, the pump, the leader report, a joiner's
    // registry requests and recovery, the campaign hold and the catch-up
    // probe. Whether the transport is stale (the caller rebuilds it once the
    // mutex is released).
    bool replicationTickLocked();
    void releaseHeldVotesLocked();
    void requestJoinRegistryLocked();
    void joinerRecoveryLocked(bool registry_installed);
    void catchUpProbeLocked();
    // One probe of `peer`: counts stalls (a snapshot is asked for after ten
    // without progress), then asks for the missing slots when this member
    // votes, then pumps.
    void probePeerLocked(std::uint32_t peer);
    // The next voting member other than this one, in turn; none without one.
    std::optional<std::uint32_t> nextRecoveryPeerLocked();
    // The member a joiner asks for its image next, in a turn of its own.
    std::optional<std::uint32_t> nextSnapshotSourceLocked();
    // The node has a decided registry that the current generation does not
    // describe.
    bool transportStaleLocked() const;

    // --- peer senders (peer_sender.cpp)
    // One sender per other member of `members`, gateways skipped; a member
    // that does not vote gets senders to data voters and witnesses only.
    Status buildSendersFor(std::span<const server_options::PeerAddress> members, SenderList& list);
    Status spawnSenders(SenderList& list);
    // Requests every sender's stop, then joins and frees each (server mutex
    // not held).
    void stopSenders(SenderList& list);
    // Requests every sender's stop and joins the started threads, freeing
    // nothing: the stop sequence frees senders only once no handler can
    // still hold one (server mutex not held).
    void joinSenders(SenderList& list);
    PeerSender* senderFor(std::uint32_t node_id);

    // --- peer loop (server_peer.cpp)
    void peerLoop(int socket, wire::Reader& reader, wire::Writer& writer, transport_auth::Session* session,
                  const wire::Hello& hello);
    void holdEnvelope(const digest::Digest& hash, const wire::Envelope& envelope, std::uint32_t from);
    // The handlers of the frames a peer loop accepted, one per kind, each
    // on a decoded body and taking the server mutex itself; `peer` is the
    // node id the connection's hello named. False ends the connection.
    bool onPeerEnvelope(std::uint32_t peer, const wire::PeerEnvelope& message);
    void onPayloadData(std::uint32_t peer, const digest::Digest& hash, std::span<const std::uint8_t> payload);
    void onPayloadRequest(std::uint32_t peer, const digest::Digest& hash);
    void onPayloadStored(std::uint32_t peer, const digest::Digest& hash);
    void onFenceRequest(std::uint32_t peer, const wire::FenceRequest& request);
    void onFenceAck(std::uint32_t peer, const wire::FenceAck& ack);
    bool onLearnerCommit(std::uint32_t peer, const wire::LearnerCommit& commit);
    bool onLearnerHeartbeat(std::uint32_t peer, const wire::LearnerHeartbeat& heartbeat);
    void onStateReport(std::uint32_t peer, const wire::StateReport& report);
    // Steps one envelope that passed the checks; false when the sender
    // broke a rule of the log (the connection is then closed), while every
    // other error is the member's failure.
    bool stepPeerEnvelopeLocked(const wire::Envelope& envelope);
    // Queues `frame` to the peer's sender, if it has one.
    void queueToLocked(std::uint32_t peer, Result<wire::Bytes> frame);
    void queueTo(std::uint32_t peer, Result<wire::Bytes> frame);

    // --- pump (server_pump.cpp)
    Status drainOutbox();
    void pump();
    Status pumpFallible();
    // An anchor that failed only for want of a descriptor waits for a
    // later pump; every other outcome is returned as it is.
    Status deferAnchorOutOfDescriptors(Status anchored);
    // The state anchor of the pump: its long part on a thread of its own
    // (the anchor thread), its short part under the mutex once that ended.
    Status anchorLocked();
    Status deferAnchorBusy(Status anchored);
    Status startAnchorPreparationLocked();
    // Without the mutex, at the stop: joins a running anchor thread.
    void settleAnchorThread();
    Status drainLearners();
    // A member of the next configuration answers a `learn` of the
    // configuration that ended here with the commits it asks for, up to the
    // stop sign, under that configuration's name.
    Status answerEndedConfigurationLocked(std::uint32_t peer, const wire::PeerEnvelope& message);
    void recordFrontier(const trim::Frontier& frontier);
    void sendLearnerHeartbeats();
    // This member's trim frontier; the history hash is the applied anchor's.
    trim::Frontier ownFrontier();
    void sendStateReport();
    Status maybeProposeTrim();

    // --- writes (server_write.cpp)
    // A queued writer's place in the gate; it lives in the waiting request's
    // frame and is linked only while that request waits.
    struct WriterTicket {
        WriterTicket* next = nullptr;
        bool granted = false;
    };
    // The node's part of a write, run once the gate, leadership and the
    // leader frontier allow it.
    struct WriteAction {
        void* context = nullptr;
        Result<node::ExecResult> (*run)(void* context, node::Node& node) = nullptr;
        // The write carries a session and a sequence: a refusal tells the
        // client that this sequence is free for its next write.
        bool idempotent = false;
    };
    // The SQL error text of a failed write, read under the lock in the same
    // hold as the failure (the next write clears what the node saved): at
    // most 512 bytes, never ending inside a UTF-8 character.
    struct SqlErrorText {
        std::array<char, node::saved_error_capacity> bytes{};
        std::size_t len = 0;
        std::string_view view() const { return {bytes.data(), len}; }
    };
    // Each takes the lock itself and writes exactly one reply; an error is a
    // failed allocation or reply write, for the client loop to answer.
    Status opExec(const Request& request, JsonBuffer& out);
    Status opSession(const Request& request, JsonBuffer& out);
    Status opEnableSearchFeature(const Request& request, JsonBuffer& out);
    Status opExpireSessions(const Request& request, JsonBuffer& out);
    // Gate, checks, the action, the pumps and the commit wait, without the
    // lock held on entry or return; a SQL failure's text goes to `sql_text`.
    Result<node::ExecResult> runWrite(WriteAction action, SqlErrorText& sql_text);
    // True to go on; false when the reply is already written (not the
    // leader, or the bootstrap of the internal tables failed).
    Result<bool> ensureSchemaForWrite(JsonBuffer& out);
    // Under the lock: the gate, in arrival order; Unavailable when the server
    // fails or stops, OpTimeoutQueued past 10 s from `start_tick`.
    Status acquireWriterGate(std::uint64_t start_tick);
    void removeWriterTicket(WriterTicket& ticket);
    // Under the lock, by the holder: to the oldest ticket, else free.
    void releaseWriterGate();
    // Under the lock: until every slot the leader proposed or inherited is
    // applied; Unavailable, NotLeader, OpTimeoutQueued.
    Status awaitLeaderFrontier(std::uint64_t start_tick);
    // Under the lock, once the pump left no batch of this write pending:
    // success only when the batch it proposed is the one applied at its
    // slot; Ambiguous otherwise.
    Status settledWriteOutcome(std::optional<U128> proposed, std::uint64_t slot) const;
    // Under the lock, before refusing a write with a session: a read fence;
    // its failures as the write's (NotLeader, OpTimeout, Unavailable).
    Status confirmLeadership();
    // Under the lock.
    // The node's SQL error text: its saved message, else SQLite's current
    // one for the live connection, else "no live database connection".
    std::string_view sqlErrorMessageLocked() const;
    SqlErrorText sqlErrorTextLocked() const;
    // Without the lock (a "not_leader" reply reads the leader under it). A
    // SQL error without `sql_text` reads the node's text now.
    Status writeWriteError(JsonBuffer& out, Error error, const SqlErrorText* sql_text = nullptr);
    Status writeTypedExecResponse(JsonBuffer& out, const node::ExecResult& result);
    std::uint64_t elapsedMs(std::uint64_t start_tick) const {
        return (tick_count > start_tick ? tick_count - start_tick : 0) * options.tick_ms;
    }

    // --- reads (server_read.cpp, server_fence.cpp, server_maintenance.cpp)
    // Reads at "leader" and "linearizable" run only once every slot this
    // leader proposed is applied, in the same hold of the mutex that saw it
    // so: the live connection may hold a committed write whose batch is not
    // chosen yet. Level "any" reads the live state as it is, so on a leader
    // it can still return rows that are never chosen.
    Status opQuery(const Request& request, JsonBuffer& out);
    Status opSearch(const Request& request, JsonBuffer& out);
    // The shared read procedure and its whole reply.
    Status runReadQuery(const Request& request, std::string_view sql, std::span<const prepared::Value> values,
                        JsonBuffer& out);
    // With the mutex held: waits for the settled proposal frontier;
    // Unavailable, NotLeader, LogSealed or LeaderNotReady.
    Status awaitReadFrontierLocked();
    // The reason this member may not serve a read at "leader" or
    // "linearizable" now: NotLeader (not leading, or retired) or LogSealed
    // (a stop sign is chosen).
    std::optional<Error> readRefusalLocked() const;
    // With the mutex held: Unavailable, ReadFenceTimeout,
    // ReadFenceLeadershipChanged, OutOfMemory or a frame's encoding error.
    Status awaitReadFence();
    void removeFence(server_waiters::FenceWaiter* fence);
    // With the mutex held (the node's SQL text is read under it).
    Status writeReadQueryError(JsonBuffer& out, Error error);
    // A peer's acknowledgement, with the mutex held; the caller pumps.
    Status noteFenceAck(std::uint32_t from, const wire::FenceAck& ack);
    void resolveFencesLocked();
    void resolveWaitWaitersLocked();
    Status opWait(const Request& request, JsonBuffer& out);
    // With the mutex held.
    Status writeWaitResponse(JsonBuffer& out);
    Status opStateAnchor(const Request& request, JsonBuffer& out);
    Status opIntegrity(const Request& request, JsonBuffer& out);
    Status opHash(const Request& request, JsonBuffer& out);
    // The message of a full-disk answer ("disk_full") to "hash", "integrity"
    // or "backup": the node's refusal, which names the room it needed, when
    // the node saved one and the mutex is still held (`locked`) since it
    // did; else the data directory's disk named full.
    std::string diskFullText(bool locked) const;
    // The refusal of a failed "hash" or "integrity", or of a backup copy the
    // disk had no room for, as a code and its message: "disk_full" for a
    // full disk, else "internal" with the error's name. Taken while
    // `locked` still says whether the mutex is held, so the answer may be
    // written after the locks are let go.
    struct ScanRefusal {
        std::string_view code;
        std::string message;
    };
    ScanRefusal scanRefusal(Error error, bool locked) const;

    // --- membership (server_membership.cpp)
    // The checks of a privileged operation: mutual TLS, an administrator's
    // certificate, a name on `admin_principals`. True to go on; otherwise
    // the refusal is written.
    bool authorizeAdmin(const Principal& principal, JsonBuffer& out);
    Status opMembership(JsonBuffer& out);
    Status opReplaceVoter(const Request& request, const Principal& principal, JsonBuffer& out);
    // What a replacement request came to; `configuration_id` is the resulting
    // one (complete) or the next one (proposed).
    struct ReplacementOutcome {
        enum class Kind : std::uint8_t { not_leader, complete, proposed, rejected };
        Kind kind = Kind::rejected;
        std::uint64_t configuration_id = 0;
        Error error = Error::NoDecidedRegistry;
    };
    ReplacementOutcome replaceVoterLocked(const registry::ReplacementRequest& request);

    // --- enrollment (server_enrollment.cpp; the token store in enrollment.cpp)
    Status opIssueEnrollmentToken(const Request& request, const Principal& principal, JsonBuffer& out);
    // Serves one enrollment connection once its hello is read.
    void enrollmentExchange(int socket, wire::Reader& reader, wire::Writer& writer, const wire::Hello& hello);
    static void writeEnrollmentRefused(wire::Writer& writer);
    bool isConfiguredNode(std::uint32_t node_id) const;
    // Where an enrollment request's body is read (it holds a token); every
    // such buffer is wiped before it goes back. Tests watch it through
    // their own allocator.
    configuration::Allocator enrollment_allocator = configuration::heapAllocator();

    // --- state transfer and registry fetch (server_transfer.cpp: requests,
    // registries, installation notices; server_transfer_serve.cpp: pinning
    // and streaming an image; server_transfer_receive.cpp: the history
    // probe, staging and installing an image)
    // The receiving side of one transfer, one per peer connection.
    struct InstallState;
    // Queues a snapshot request to the peer, at most one per 400 ticks and
    // none while an image arrives; whether one was queued.
    bool requestSnapshotSent(std::uint32_t peer);
    // No request is waiting out its 400 ticks and no image is arriving: the
    // next one would be sent.
    bool snapshotRequestDueLocked() const;
    // Queues this member's installation notice to `only` (every sender when
    // null) once it is due; with the lock held.
    void advertiseInstallationReady(PeerSender* only);
    // One transfer, proof, registry or installation frame of a peer loop;
    // false closes the connection.
    bool onTransferFrame(std::uint32_t peer, wire::FrameKind kind, std::span<const std::uint8_t> body,
                         InstallState& state);
    // The installation state's text for "status" and "membership", under
    // the lock.
    std::string_view installationStateLocked() const;
    // This member is the new node of the replacement that made
    // `configuration` and takes part in its log: the image is installed and
    // the transport built for it. Under the lock.
    bool replacementInstalledHereLocked(std::uint64_t configuration) const;
    // Gives up the transfer being received when no chunk arrived for the
    // stall timeout; run by the tick.
    void abandonStalledTransferLocked();
    // The handlers, each taking the locks it needs; false closes.
    void onSnapshotRequest(std::uint32_t peer, const wire::SnapshotRequest& request);
    bool onSnapshotBegin(std::uint32_t peer, std::span<const std::uint8_t> body, InstallState& state);
    bool onSnapshotChunk(const wire::SnapshotChunk& chunk, InstallState& state);
    bool onSnapshotEnd(std::uint32_t peer, InstallState& state);
    void onCheckpointProofRequest(std::uint32_t peer, const wire::HistoryProbe& probe);
    void onCheckpointProofReply(std::uint32_t peer, const wire::HistoryProbe& probe);
    void onRegistryRequest(std::uint32_t peer, const wire::RegistryRequest& request);
    void onRegistryData(const wire::RegistryData& data);
    bool onInstallationReady(std::uint32_t peer, const wire::InstallationReady& ready);
    // Whether a quorum of voters knows the header's history hash at its
    // anchor slot; entered and left without either lock.
    bool confirmHistoryQuorum(std::uint32_t peer, const wire::SnapshotBegin& header);
    // Copies a begun pin, each piece read without the server mutex and
    // stored under it, then takes its digest; entered without the mutex.
    // Gives up when the server stops or `sender` (if any) is replaced.
    Status copyPinned(node::Node::TransferPin& pin, const PeerSender* sender);
    // Waits, without the server mutex, until no transfer stream still holds
    // a sender of `list` (a rebuild frees them next); the senders must have
    // been told to stop.
    void awaitTransferStreams(const SenderList& list);

    enum class Installation : std::uint8_t {
        not_applicable,
        transferring,
        verifying,
        installed,
        active,
        failed
    };
    // Guarded by the server mutex.
    Installation installation = Installation::not_applicable;
    std::optional<Error> installation_failure;
    // Senders a transfer stream is writing to without the server mutex; a
    // rebuild does not free one of them until the stream lets go.
    std::vector<PeerSender*> streaming_senders;
    io::Condition stream_cond;
    // The history probe: never held together with the server mutex.
    io::Mutex proof_mutex;
    std::optional<server_waiters::HistoryProbeWaiter> proof_waiter;
    std::uint64_t next_proof_nonce = 1;
    // The one image this member receives at a time: the id of the install
    // state that holds it (0: none), written under the server mutex and read
    // by that state's chunks without it; and when it last moved. Progress is
    // the bytes its connection read (`receiving_progress`, valid while
    // `receiving_transfer` is not 0), so a stream slower than a chunk per
    // stall timeout is not given up while bytes arrive; the tick notes
    // changes.
    std::atomic<std::uint64_t> receiving_transfer{0};
    std::uint64_t next_transfer_id = 1;
    std::uint64_t transfer_moved_tick = 0;
    const std::atomic<std::uint64_t>* receiving_progress = nullptr;
    std::uint64_t transfer_progress_seen = 0;

    // --- rebuild (server_rebuild.cpp)
    // Replaces the peer transport when the decided registry no longer
    // matches it; entered without the server mutex. A failure is recorded
    // (the member then stops in order), never an exit of the process.
    void rebuildTransport();
    void enterConfigurationLocked();
    void reportLeaderChangeLocked();

    // --- wiring and identity
    io::Runtime& io;
    const server_options::ServeOptions& options;
    std::unique_ptr<node::Node> node;
    std::optional<tls::Context> tls_server;
    std::optional<tls::Context> tls_client;
    std::optional<io::Fd> listener;
    // Guards `listener` between the accept loop, which closes it, and a
    // stop on any thread, which shuts it down to wake a blocked accept.
    io::Mutex listener_mutex;
    // Descriptors accepting leaves free, so that a member serving as many
    // connections as its limit allows still opens its own files.
    const std::size_t descriptor_headroom = io::descriptorHeadroom();

    // --- locks
    // Watched: the heartbeat thread reads how long the current hold has
    // lasted.
    io::Mutex mutex;
    io::Condition writer_cond;
    io::Condition frontier_cond;
    io::Condition rollover_cond;
    OneShot stop_response_sent;

    // --- connections
    // Admission's own lock: it guards the tracked list, the handler count
    // and `connection_interrupting`, so the accept thread never waits for
    // the server mutex, which client SQL and the tick may hold for long. It
    // may be taken under the server mutex, never the other way round.
    io::Mutex connections_mutex;
    io::Condition handler_cond;
    std::vector<TrackedConnection> active_connections;
    std::size_t handler_count = 0;
    bool connection_interrupting = false;
    std::uint64_t tick_count = 0;
    std::array<std::uint32_t, registry::max_nodes> revoked_nodes{};
    std::size_t revoked_count = 0;

    // --- stop and failure
    std::atomic<bool> shutdown_flag{false};
    bool stop_response_requested = false;
    std::optional<Error> first_failure;
    bool failed = false;
    bool fatal_shutdown_requested = false;

    // --- transport
    SenderList senders;
    // Taken while `senders` is replaced, with the server mutex held, and by
    // the one reader that runs without the server mutex: a peer's payload
    // acknowledgement, which must not wait behind a step's fsync. Order:
    // server mutex, then this, then a sender's mutex.
    io::Mutex senders_mutex;
    // The leader's heartbeat as the node last stood, for the heartbeat
    // thread to send while the server mutex is held for long (a client
    // statement, a write's capture and syncs). Taken alone or under the
    // server mutex; never held while taking another lock.
    struct PublishedHeartbeat {
        bool leading = false;
        std::uint64_t configuration_id = 0;
        protocol::Ballot ballot{};
        std::uint64_t decided_through = 0;
        std::array<std::uint32_t, protocol::max_members> peers{};
        std::size_t peer_count = 0;
    };
    io::Mutex heartbeat_mutex;
    // The leader this member follows (0: none, or this member leads), as
    // the last pump saw it, and when bytes from it last arrived on its
    // connection (monotonic ns). A follower whose leader is still sending,
    // halfway through a large frame, does not count the tick towards a
    // campaign (replicationTickLocked).
    std::atomic<std::uint32_t> followed_leader{0};
    std::atomic<std::uint64_t> leader_bytes_ns{0};
    PublishedHeartbeat published_heartbeat;
    // What was last published and the membership its peers came from, read
    // and written under the server mutex only: a pump publishes again only
    // when they moved.
    PublishedHeartbeat heartbeat_as_published;
    protocol::Membership heartbeat_membership{};
    std::uint64_t snapshot_requested_tick = 0;
    // The peer last asked for an image; only its header is accepted.
    std::optional<std::uint32_t> snapshot_source;

    // --- replication (server_peer.cpp, server_pump.cpp)
    struct Held {
        std::array<wire::Envelope, 8> envelopes{};
        std::size_t count = 0;
        std::uint32_t from = 0;
        std::uint64_t configuration_id = 0;
    };
    std::vector<std::pair<digest::Digest, Held>> held; // at most 64
    std::array<std::optional<trim::Frontier>, 9> frontiers{};
    std::uint64_t last_reported_durable = 0;
    std::optional<std::uint64_t> last_learner_heartbeat_tick;
    std::uint64_t observed_leader_decided = 0;
    std::optional<std::uint64_t> learner_last_contact_tick;
    std::uint64_t frontier_last_applied = 0;
    struct HeldVote {
        wire::Envelope envelope{};
        std::uint64_t release_tick = 0;
    };
    std::vector<HeldVote> held_votes;
    bool releasing_votes = false;

    // --- writes (server_write.cpp)
    bool writer_gate_busy = false;
    WriterTicket* writer_queue_head = nullptr;
    WriterTicket* writer_queue_tail = nullptr;
    std::uint32_t frontier_waiters = 0;
    server_waiters::WriteWaiter* write_waiter = nullptr;

    // --- reads (server_read.cpp, server_fence.cpp, server_maintenance.cpp)
    std::vector<server_waiters::FenceWaiter*> fences;
    std::uint64_t next_fence_id = 1;
    std::vector<server_waiters::WaitWaiter*> waiters;
    // Readers waiting at the proposal frontier: while any does, the writer
    // gate grants no new write, so a stream of writes cannot starve reads.
    std::uint32_t read_frontier_waiters = 0;

    // --- tick (server_tick.cpp, server_rebuild.cpp)
    std::size_t recovery_probe = 0;
    std::size_t snapshot_probe = 0;
    std::uint64_t catch_up_last_decided = 0;
    std::uint32_t catch_up_stalled = 0;
    // What the tick asked peers for: slots (voters only), and a snapshot
    // after a stalled catch-up (counted whether or not a frame could be
    // queued).
    std::uint64_t catch_up_learn_requests = 0;
    // A peer spoke under a later configuration: this voter asks the members
    // in turn for the slots it lacks up to the stop sign it missed.
    bool later_configuration_heard = false;
    std::uint64_t catch_up_snapshot_requests = 0;
    std::optional<std::uint32_t> replacement_ready_node;
    std::uint64_t replacement_ready_configuration = 0;

    // --- member generations
    std::vector<std::unique_ptr<MemberGeneration>> member_generations;
    std::atomic<const MemberGeneration*> membership_{nullptr};
    std::uint64_t transport_configuration_id = 0;
    bool retired = false;
    bool anchor_deferred = false; // logged once until an anchor goes through
    // The anchor thread's preparation, set while the thread runs or has
    // ended and is not yet joined; `anchor_prepared` is set by the thread as
    // its last step. `anchor_rounds` counts preparations of one anchor.
    std::unique_ptr<node::Node::AnchorPreparation> anchor_preparation;
    thread::Thread anchor_thread;
    std::atomic<bool> anchor_prepared{false};
    std::uint32_t anchor_rounds = 0;
    // One "hash" or "integrity" scan at a time, taken before the mutex: the
    // scratch file of "hash" is one, and each scan holds a side connection.
    io::Mutex scan_mutex;
    std::optional<std::uint32_t> learner_leader;
    std::optional<std::uint32_t> reported_leader;
    std::optional<std::uint32_t> leader_candidate;
    std::uint8_t leader_candidate_ticks = 0;
};

// The receiving side of one state transfer on one peer connection: from an
// accepted header to its end, chunks in order into the staging file.
struct Server::InstallState {
    std::uint64_t configuration_id = 0;
    std::uint64_t db_size = 0;
    std::uint64_t received = 0; // also the next expected offset
    std::optional<io::Fd> file;
    std::vector<std::uint8_t> manifest; // the header body that opened it
    // The server whose one receiving transfer this is, and its id there.
    Server* server = nullptr;
    std::uint64_t transfer_id = 0;
    // Bytes the connection's frames were read from, counted as they arrive
    // (not per frame) by the reader `countingReader` makes; the tick reads
    // it as the transfer's progress.
    std::atomic<std::uint64_t> bytes_read{0};
    wire::Reader* counted = nullptr;
    // The member at the other end.
    std::uint32_t peer = 0;

    // A reader over `inner` (which must outlive it) that counts into
    // `bytes_read`, and notes bytes from the member `owner` follows as word
    // from its leader (`leader_bytes_ns`); the peer loop with `from` reads
    // its frames through it.
    wire::Reader countingReader(wire::Reader& inner, Server& owner, std::uint32_t from);

    // No transfer in progress afterwards, and the server's receiving slot
    // given back; takes the server mutex, so never called with it held.
    void reset();
    void deinit() { reset(); }
    ~InstallState() { deinit(); }
};

// The node's pre-durable outbox hook; its context is the server.
Status drainPreDurableOutbox(void* context);

// ---- Rebuild (server_rebuild.cpp)

// Whether `generation` describes exactly the registry's nodes, in order:
// the same ids and roles, and each endpoint split into the member's host and
// port. An endpoint that does not split never matches.
bool membershipMatchesRegistry(const MemberGeneration& generation, const registry::Decided& decided);

// ---- The member (server_serve.cpp)

// Start-up from node open on, once the options passed their checks.
Result<int> serveChecked(io::Runtime& rt, const server_options::ServeOptions& options,
                         const StartupPlan& plan, const diagnostic::ReportWriter& report);

// Runs one member from its checks to its stop: 0 after a clean stop, 2 for
// a refused configuration, 4 after a failure; an error when a step after
// the checks fails or the report writer does.
Result<int> serve(io::Runtime& rt, const server_options::ServeOptions& options,
                  const diagnostic::ReportWriter& report);

} // namespace quend::server
