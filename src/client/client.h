// The client side of the member protocol: one connection to one member
// that carries request/answer exchanges, and a cluster client that picks a
// member from a list of endpoints, rotates over them while members are
// unreachable and follows "not_leader" answers to the leader.
//
// A request is one JSON object in an `rpc_request` frame and the answer one
// JSON object in an `rpc_response` frame. Bodies are bytes here, except that
// the cluster client reads an answer's "ok", "error" and "leader" to decide
// on a redirect.
//
// Opening a connection, in order: a deadline from the transport's connect
// time-out and the caller's outer deadline (the earlier); a numeric connect
// (host names are never resolved); a socket watch that shuts the socket down
// when the deadline passes during set-up; two 64 KiB buffers; with TLS, a
// handshake whose member name must be a node name the endpoint accepts
// (else TlsPeerUnverified); the 31-byte client hello; with a pre-shared
// key, the key exchange bound to that hello. A
// fired watch is Timeout even when a step failed because the watch shut the
// socket; any failure closes everything opened so far.
//
// Trust: without TLS the cluster client never connects to an address that
// was not configured; with TLS a redirect to an unconfigured address expects
// the announced leader's certificate, so the name check of the next open
// proves that the member there is the leader it was told about.
//
// Left out: the cancellation cell (a socket registered during opens and
// exchanges that another thread could shut down to end a call with
// Canceled). Nothing in the system requests a cancellation, so there is
// none, and retryDelay always sleeps its whole pause.
//
// A Connection and a ClusterConnection belong to one thread at a time; the
// only other thread involved is a set-up's socket watchdog.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/io.h"
#include "transport/net_deadline.h"
#include "transport/tls.h"
#include "transport/transport_auth.h"
#include "transport/wire.h"

namespace quend::client {

inline constexpr std::size_t buffer_size = 65536;
inline constexpr std::size_t max_attempts = 12;
inline constexpr std::uint64_t open_failure_pause_ms = 150;
inline constexpr std::uint64_t redirect_pause_ms = 25;
inline constexpr std::size_t redirect_host_capacity = 64;

// One member's address. The texts are borrowed from whoever parsed or built
// the endpoint. With a Unix path, host and port are not used.
//
// A gateway forwards TLS end to end, so the certificate seen through its
// endpoint is that of a member behind it: such an endpoint lists those
// members in `forwarded_node_ids` (borrowed) instead of naming one node.
struct Endpoint {
    std::string_view host;
    std::optional<std::string_view> unix_path;
    std::optional<std::uint32_t> expected_node_id;
    std::span<const std::uint32_t> forwarded_node_ids;
    std::uint16_t port = 0;

    // Whether a TLS peer whose node name carries `member` may answer here:
    // the expected node when one is named, else one of the forwarded nodes
    // when there are any, else any node.
    bool acceptsNode(std::uint32_t member) const;

    // "unix:" and a non-empty path; or a non-empty host, the last ":" and a
    // decimal port 1..65535 (an IPv6 address keeps its own colons).
    // InvalidEndpoint otherwise. The result's texts are views into `text`.
    static Result<Endpoint> parse(std::string_view text);
};

// Settings shared by every connection of one client, borrowed: the owner
// keeps the secret and the TLS context alive.
struct Transport {
    std::optional<std::uint64_t> connect_timeout_ms;
    std::optional<std::span<const std::uint8_t>> secret; // the pre-shared key
    const tls::Context* tls = nullptr;                   // a client context
};

// The largest request body one frame carries on a connection of
// `transport` (a sealed frame spends some of it on its sequence and tag).
std::size_t maxRequestBytes(const Transport& transport);

// One open connection to one member. It stays where it was made (its
// reader and writer point into it), so it is handed out by pointer.
class Connection {
  public:
    // Opens a connection in the steps above, bounded by the earlier of the
    // transport's connect time-out and `deadline`.
    static Result<std::unique_ptr<Connection>> openWithTransportDeadline(io::Runtime& rt,
                                                                         const Endpoint& endpoint,
                                                                         const Transport& transport,
                                                                         net_deadline::Deadline deadline);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Closes what is still open.
    ~Connection();

    // One exchange: the request in an rpc_request frame, then one answer
    // frame, which must be an rpc_response (else InvalidFrame, and a plain
    // answer's body is never read). No deadline: it waits as long as the
    // connection lives. A request too large for one frame is
    // RequestTooLarge, before any byte of it is written, and the connection
    // stays usable; other frame, key and socket errors pass through.
    Result<wire::Bytes> call(std::span<const std::uint8_t> request);
    // The same exchange under a socket watch: Timeout when the deadline
    // passes first (an answer read meanwhile is dropped), and at once when it
    // has passed already (the socket is then shut down). A connection whose
    // call timed out is of no further use.
    Result<wire::Bytes> callWithDeadline(std::span<const std::uint8_t> request, std::uint64_t deadline);

    // Shuts the socket down both ways, releases TLS, closes the socket and
    // frees the buffers. Idempotent.
    void close();

  private:
    explicit Connection(io::Runtime& rt) : rt_(&rt) {}
    Status setUp(const Transport& transport, const Endpoint& endpoint);

    io::Runtime* rt_;
    io::Fd socket_;
    std::optional<tls::Stream> tls_;
    std::optional<transport_auth::Session> session_;
    std::unique_ptr<std::uint8_t[]> read_buffer_;
    std::unique_ptr<std::uint8_t[]> write_buffer_;
    wire::PlainSocket plain_;
    wire::Reader reader_;
    wire::Writer writer_;
};

// An answer and the endpoint that gave it. When that endpoint is not one of
// the configured ones, its host text lives in owned_endpoint_host.
struct CallResult {
    wire::Bytes body;
    Endpoint endpoint;
    std::unique_ptr<char[]> owned_endpoint_host;
};

// How an answer steers the cluster client.
struct Redirect {
    enum class Kind : std::uint8_t { not_redirect, rotate, redirect };
    Kind kind = Kind::not_redirect;
    Endpoint target; // for `redirect`
};

using RedirectHostBuffer = std::array<char, redirect_host_capacity>;

// The leader a "not_leader" answer names, as a target: a configured endpoint
// (not a Unix one) whose host matches byte for byte and whose port matches,
// expecting the leader's id with TLS and keeping its own expectation
// without; else, with TLS only, `host` copied into `buffer` (a longer host
// rotates) as a numeric address expecting the leader's id; else rotate.
Redirect resolveLeaderRedirect(std::span<const Endpoint> endpoints, bool tls, std::uint32_t leader_id,
                               std::string_view host, std::uint16_t port, RedirectHostBuffer& buffer);

// Classifies an answer: anything but a JSON object with "ok" false and
// "error" "not_leader" is not_redirect; such an answer without a "leader"
// object holding "id" 1..2^32-1, a "host" text and a "port" 0..65535
// rotates; a valid leader is resolved as above.
Redirect leaderRedirect(std::span<const std::uint8_t> body, std::span<const Endpoint> endpoints, bool tls,
                        RedirectHostBuffer& buffer);

// Runs on each new connection of a cluster client before its first request:
// an error closes that connection and ends the call with the error. A null
// `run` does nothing.
struct ConnectHook {
    void* context = nullptr;
    Status (*run)(void* context, Connection& connection) = nullptr;
};

// Calls a cluster through a borrowed list of endpoints, keeping one
// connection open between calls.
class ClusterConnection {
  public:
    // The turn starts at endpoints[first]: an embedded member's handle asks
    // its own member first.
    ClusterConnection(io::Runtime& rt, std::span<const Endpoint> endpoints, const Transport& transport,
                      std::size_t first = 0)
        : rt_(&rt), endpoints_(endpoints), transport_(&transport), next_endpoint_(first) {}
    ClusterConnection(const ClusterConnection&) = delete;
    ClusterConnection& operator=(const ClusterConnection&) = delete;
    ~ClusterConnection() { deinit(); }

    // At most 12 attempts. Each opens a connection when none is open (the
    // remembered redirect target, else the next endpoint in turn); a failed
    // open pauses 150 ms, its error unreported. An error on an open
    // connection closes it and is returned at once. Without following
    // redirects, or for an answer that is no redirect, the answer is
    // returned and the connection kept; a rotation or a redirect closes it
    // and pauses 25 ms. Then NoLeaderReachable; no endpoints: NoEndpoints.
    // A request over maxRequestBytes is RequestTooLarge before anything is
    // opened or sent.
    Result<CallResult> call(std::span<const std::uint8_t> request, bool follow_redirects);

    // Closes the current connection, if any, and forgets its endpoint.
    void disconnect();
    void deinit() { disconnect(); }
    // Sleeps `ms`; never cancelled (see the file comment).
    void retryDelay(std::uint64_t ms);

    bool connected() const { return connection_ != nullptr; }
    void setConnectHook(ConnectHook hook) { hook_ = hook; }
    // Whether the last call wrote its request on some connection, so that a
    // member may have acted on it whatever the call returned. A request
    // refused as RequestTooLarge was never written.
    bool requestSent() const { return request_sent_; }

  private:
    // Packages an answer of the current connection.
    Result<CallResult> result(wire::Bytes body) const;

    io::Runtime* rt_;
    std::span<const Endpoint> endpoints_;
    const Transport* transport_;
    std::unique_ptr<Connection> connection_;
    Endpoint endpoint_;
    std::uint64_t next_endpoint_ = 0;
    RedirectHostBuffer redirect_host_buffer_{};
    ConnectHook hook_{};
    bool request_sent_ = false;
};

} // namespace quend::client
