// "membership" and "replace-voter" on an in-process server around one of
// three real voters with a decided registry (member 1 leads; the others are
// nodes whose messages the test hands over): the membership reply byte for
// byte, the caller checks and required fields, the endpoint check on leader
// and follower, retries, pending and conflicting operations, and the
// refusal table. Then members as their own processes over mutual TLS: the
// caller named by its certificate, and a replacement from request to a
// decided configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/encoding.h"
#include "node/cluster_fixture.h"
#include "server/replacement_error.h"
#include "server/server.h"
#include "support/files.h"
#include "support/member_process.h"
#include "support/process_cluster.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"
#include "support/wait_for.h"

namespace quend::server {
namespace {

constexpr U128 database_id = 0x5eed;
// The database id every Voters member is opened with; the membership reply prints it as 32
// zero-padded hex digits, so the byte-for-byte expectation in the first test depends on this
// value.
constexpr char full_request[] =
    R"({"op":"replace-voter","operation":7,"expected_config":1,"old_node":3,"new_node":4,"endpoint":"127.0.0.1:7004"})";
// The leader's answer once it has proposed the change that takes configuration 1 to 2.
// PendingAndConflictingOperations shows the same reply also comes back for a repeat of the
// operation while it is still proposed.
constexpr char proposed_reply[] = R"({"ok":true,"operation":7,"phase":"proposed","next_configuration_id":2})";
// Every endpoint refused in UnreachableEndpointsAreRefusedOnLeaderAndFollower gets this exact
// reply, which matches the invalid_endpoint row of RefusalTable.
constexpr char invalid_endpoint_reply[] =
    R"({"ok":false,"error":"invalid_endpoint","message":"The replacement endpoint is empty, malformed, or too long."})";

std::string replaceRequest(std::uint64_t operation, std::string_view endpoint) {
    return R"({"op":"replace-voter","operation":)" + std::to_string(operation) +
           R"(,"expected_config":1,"old_node":3,"new_node":4,"endpoint":")" + std::string(endpoint) + "\"}";
}

// With "alice" this passes every caller check, because "alice" is the only entry in
// Voters::admins; any other name fails the allow-list check instead.
Principal admin(std::string_view name) {
    return Principal::fromCommonName("quend-admin-" + std::string(name));
}

// Voters 1..3 in one process; the server wraps voter `server_id`, voter 1
// leads. Envelopes to a member that is not running (a replacement's new
// node) are dropped.
class Voters {
  public:
    explicit Voters(std::uint32_t server_id, std::string_view third_endpoint = "127.0.0.1:7003") {
        std::vector<registry::NodeRecord> records;
        for (std::uint32_t id = 1; id <= 3; id++) {
            std::string endpoint =
                id == 3 ? std::string(third_endpoint) : "127.0.0.1:700" + std::to_string(id);
            records.push_back(registry::NodeRecord::init(id, roles::Role::data_voter, endpoint).value());
        }
        std::vector<std::unique_ptr<node::Node>> owned;
        for (std::uint32_t id = 1; id <= 3; id++) {
            auto o = node::testing::memberOptions(dirOf(id), id, {1, 2, 3}, database_id);
            // All three nodes are seeded with identical registry records, so they start from one
            // configuration, whose registry file the first test reads back from member 1's
            // directory.
            o.registry_nodes = records;
            auto n = node::Node::open(dir.rt, o);
            EXPECT_TRUE(n.ok()) << errorName(n.error());
            // On an open failure the EXPECT above has already failed the test; the constructor
            // then stops early, leaving server unset.
            if (!n.ok()) return;
            nodes.push_back(n.value().get());
            owned.push_back(std::move(n).value());
        }
        // Elections run before ownership moves, so the node handed to Server is already leader
        // (member 1) or a follower of it, and no later call has to wait for an election.
        node::testing::elect(nodes);
        options.node_id = server_id;
        options.tick_ms = 25;
        options.tls = tls::Config{}; // only its presence is read here
        // admin_principals views the admins array of this object, so the view is valid only while
        // the Voters lives. CallerAndFieldRefusals later swaps it for an empty view.
        options.admin_principals = admins;
        // The server takes ownership of its own node out of owned; that slot is left empty and the
        // loop below skips it, so peers keeps only the other two. nodes still holds raw pointers
        // to all three.
        server = std::make_unique<Server>(dir.rt, options, std::move(owned[server_id - 1]));
        for (auto& n : owned)
            if (n) peers.push_back(std::move(n));
        // Builds the generation the server answers "membership" from and publishes its address
        // through membership_. first_generation owns the object; membership_ only points at it.
        auto generation = buildMemberGeneration(*server->node, options.memberList());
        EXPECT_TRUE(generation.ok());
        first_generation = std::make_unique<MemberGeneration>(generation.value());
        server->membership_.store(first_generation.get());
    }

    // Each member's data directory under the scratch directory, n1 to n3.
    std::string dirOf(std::uint32_t id) { return dir.pathOf("n" + std::to_string(id)); }
    // A replace-voter that got as far as recording its operation leaves PENDING-OP in that
    // member's directory; the refusal tests assert it is absent.
    bool pendingFileExists(std::uint32_t id) { return support::fileExists(dirOf(id) + "/PENDING-OP"); }

    // Defaults to the allow-listed administrator. A failed dispatch comes back as "error: " plus
    // the error name rather than reply text, so it shows up as a mismatched string instead of
    // aborting the test.
    std::string call(std::string_view json, const Principal& principal = admin("alice")) {
        JsonBuffer out;
        auto done = server->dispatch({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()},
                                     principal, out);
        if (!done.ok()) return std::string("error: ") + errorName(done.error());
        return std::string(out.text());
    }

    // Hands every queued envelope over until none is left, under the
    // server's mutex as its pump would.
    void deliver() {
        io::LockGuard g(server->mutex);
        // Full sweeps repeat until one sweep moves nothing, since stepping an envelope can queue
        // replies in any outbox, including one already swept.
        for (bool moved = true; moved;) {
            moved = false;
            for (node::Node* from : nodes) {
                // The outbox is moved out and cleared before stepping, so envelopes queued while
                // stepping go into a fresh outbox for the next sweep rather than into the vector
                // being iterated.
                std::vector<node::Envelope> out = std::move(from->outbox);
                from->outbox.clear();
                for (const node::Envelope& e : out) {
                    // Envelopes addressed outside 1..3, such as to node 4, are dropped without
                    // counting as movement, so they cannot keep the sweep going forever.
                    if (e.to < 1 || e.to > nodes.size()) continue;
                    moved = true;
                    node::Node* to = nodes[e.to - 1];
                    // A batch envelope names its payload by hash, so the payload bytes are copied
                    // from the sender's store into the receiver's before the envelope is stepped.
                    if (const auto* batch = node::testing::batchOf(e)) {
                        auto bytes = from->store.load(batch->payload_hash);
                        ASSERT_TRUE(bytes.ok());
                        ASSERT_TRUE(to->store.putNamed(batch->payload_hash, bytes.value().span()).ok());
                    }
                    ASSERT_TRUE(to->stepEnvelope(e).ok());
                }
            }
        }
    }

    // Owns the member directories and the runtime every node and the server open with.
    support::ScratchDir dir;
    // The only allow-listed administrator name, viewed by options.admin_principals.
    std::array<std::string_view, 1> admins{"alice"};
    server_options::ServeOptions options;
    std::vector<node::Node*> nodes; // member id - 1
    std::unique_ptr<Server> server;
    std::vector<std::unique_ptr<node::Node>> peers;
    std::unique_ptr<MemberGeneration> first_generation;
};

// ------------------------------------------------------------ membership

// The registry allows '"' and '\' in an endpoint; written as they are they
// would end the JSON string early.
TEST(ServerMembership, ReplyByteForByteWithAnEndpointThatNeedsEscapes) {
    // The quote and backslash in voter 3's endpoint are accepted by the registry, so the reply
    // writer must escape them itself.
    Voters v(1, R"(we"ird\:7003)");
    // The expected registry_digest is taken as the last 32 bytes of member 1's stored registry
    // file, hex-encoded into 64 characters.
    const auto blob = support::readFile<std::string>(v.dirOf(1) + "/registries/0000000000000001");
    ASSERT_GT(blob.size(), 32u);
    std::array<char, 64> digest{};
    encoding::hexEncode(
        {reinterpret_cast<const std::uint8_t*>(blob.data()) + blob.size() - 32, std::size_t(32)}, digest);

    // Sent with an empty principal: "membership" needs no administrator, unlike "replace-voter".
    const std::string reply = v.call(R"({"op":"membership"})", Principal{});
    EXPECT_EQ(reply,
              R"({"ok":true,"database_id":"00000000000000000000000000005eed","configuration_id":1,)"
              R"("source":"decided","registry_digest":")" +
                  std::string(digest.data(), digest.size()) +
                  R"(","highest_allocated_node_id":3,"phase":"idle","quorum_available":false,)"
                  R"("installation_state":"not-applicable","operation_id":null,"installation_error":null,)"
                  R"("nodes":[{"id":1,"role":"data-voter","endpoint":"127.0.0.1:7001"},)"
                  R"({"id":2,"role":"data-voter","endpoint":"127.0.0.1:7002"},)"
                  R"({"id":3,"role":"data-voter","endpoint":"we\"ird\\:7003"}]})");

    // Parsing the reply back proves the escaping round-trips: the third endpoint decodes to the
    // original text with its quote and backslash.
    auto doc = json::Document::parseText(reply);
    ASSERT_TRUE(doc.ok());
    auto nodes = doc->root().find("nodes");
    ASSERT_TRUE(nodes);
    auto list = nodes->array();
    ASSERT_TRUE(list.ok());
    std::vector<std::string> endpoints;
    for (json::Value node : *list)
        endpoints.emplace_back(node.object()->find("endpoint")->string().value());
    EXPECT_EQ(endpoints, (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002", R"(we"ird\:7003)"}));
}

// A lone member opened without registry_nodes has no decided registry. Dispatch still succeeds,
// and the refusal travels in the reply body.
TEST(ServerMembership, WithoutADecidedRegistry) {
    support::ScratchDir dir;
    auto n = node::Node::open(dir.rt, node::testing::memberOptions(dir.pathOf("n1"), 1, {1}, database_id));
    ASSERT_TRUE(n.ok()) << errorName(n.error());
    server_options::ServeOptions options;
    options.node_id = 1;
    Server server(dir.rt, options, std::move(n).value());
    JsonBuffer out;
    const std::string_view request = R"({"op":"membership"})";
    ASSERT_TRUE(
        server.dispatch({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, {}, out)
            .ok());
    EXPECT_EQ(out.text(), R"({"ok":false,"error":"no_registry",)"
                          R"("message":"this node keeps flag-fixed membership and no decided registry"})");
}

// ------------------------------------------------------------ replace-voter

TEST(ServerMembership, CallerAndFieldRefusals) {
    Voters v(1);
    const std::string tls_required =
        R"({"ok":false,"error":"privileged_unavailable","message":"membership operations require mutual TLS"})";
    const std::string not_admin = R"({"ok":false,"error":"unauthorized",)"
                                  R"("message":"membership operations require a quend-admin certificate"})";
    const std::string not_listed = R"({"ok":false,"error":"unauthorized",)"
                                   R"("message":"administrator is not in this server's allow-list"})";
    // Expected reply when the named field is absent.
    const auto missing = [](std::string_view field) {
        return R"({"ok":false,"error":"bad_request","message":")" + std::string(field) + R"( is required"})";
    };
    // The full request without the named fields.
    const auto without = [](std::vector<std::string_view> gone) {
        // Fields are listed in full_request's order, so without({}) reproduces it byte for byte.
        const std::pair<std::string_view, std::string_view> fields[] = {{"operation", "7"},
                                                                        {"expected_config", "1"},
                                                                        {"old_node", "3"},
                                                                        {"new_node", "4"},
                                                                        {"endpoint", "\"127.0.0.1:7004\""}};
        std::string text = R"({"op":"replace-voter")";
        for (const auto& [name, value] : fields)
            if (std::find(gone.begin(), gone.end(), name) == gone.end())
                text += ",\"" + std::string(name) + "\":" + std::string(value);
        return text + "}";
    };
    ASSERT_EQ(without({}), full_request);

    // tls and listed default to true; each case turns off at most one of them. "no TLS, fields
    // missing too" shows the TLS check runs before field validation. "old_node and new_node" and
    // "all" show that only the first absent field is named, in the order operation,
    // expected_config, old_node, new_node, endpoint.
    struct Case {
        const char* name;
        std::string request;
        Principal principal;
        std::string reply;
        bool tls = true;
        bool listed = true;
    } cases[] = {
        {"no TLS", full_request, admin("alice"), tls_required, false},
        {"no TLS, fields missing too", without({"operation"}), admin("alice"), tls_required, false},
        {"anonymous", full_request, Principal{}, not_admin},
        {"node certificate", full_request, Principal::fromCommonName("quend-node-2"), not_admin},
        {"administrator not listed", full_request, admin("mallory"), not_listed},
        {"empty list", full_request, admin("alice"), not_listed, true, false},
        {"operation", without({"operation"}), admin("alice"), missing("operation")},
        {"expected_config", without({"expected_config"}), admin("alice"), missing("expected_config")},
        {"old_node", without({"old_node"}), admin("alice"), missing("old_node")},
        {"new_node", without({"new_node"}), admin("alice"), missing("new_node")},
        {"endpoint", without({"endpoint"}), admin("alice"), missing("endpoint")},
        {"old_node and new_node", without({"old_node", "new_node"}), admin("alice"), missing("old_node")},
        {"all", R"({"op":"replace-voter"})", admin("alice"), missing("operation")},
    };
    // Each case rewrites v.options before its call. After the loop both settings are restored, and
    // the same request must then be proposed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        v.options.tls = c.tls ? std::optional<tls::Config>(tls::Config{}) : std::nullopt;
        v.options.admin_principals =
            c.listed ? std::span<const std::string_view>(v.admins) : std::span<const std::string_view>();
        EXPECT_EQ(v.call(c.request, c.principal), c.reply);
        // No refusal may get as far as recording an operation, so PENDING-OP stays absent on
        // member 1.
        EXPECT_FALSE(v.pendingFileExists(1));
    }
    v.options.tls = tls::Config{};
    v.options.admin_principals = v.admins;
    // The restored settings are accepted, which shows the earlier refusals came from the changed
    // caller settings and not from the request text.
    EXPECT_EQ(v.call(full_request), proposed_reply);
}

// The registry takes any endpoint with a colon; these would leave every
// member's transport rebuild failing once decided. They are refused on a
// follower too, since the check runs before leadership is.
TEST(ServerMembership, UnreachableEndpointsAreRefusedOnLeaderAndFollower) {
    // Member 1 wraps the leader and member 2 wraps a follower; both must refuse the same endpoints
    // with the same reply.
    for (std::uint32_t server_id : {1u, 2u}) {
        SCOPED_TRACE(server_id == 1 ? "leader" : "follower");
        Voters v(server_id);
        // In turn: a non-numeric port, an empty port, port 0, a port above 65535, and a host name.
        for (const char* endpoint : {"h:http", "h:", "h:0", "h:70000", "db.example:7000"}) {
            SCOPED_TRACE(endpoint);
            EXPECT_EQ(v.call(replaceRequest(7, endpoint)), invalid_endpoint_reply);
            // No member, leader or follower, records anything for a refused endpoint.
            for (std::uint32_t id = 1; id <= 3; id++)
                EXPECT_FALSE(v.pendingFileExists(id));
        }
    }
    // These endpoints pass the check: the follower gets past it to not_leader, and the leader
    // proposes and records the operation.
    for (const char* endpoint : {"10.0.0.1:7000", "::1:7000"}) {
        SCOPED_TRACE(endpoint);
        Voters follower(2);
        // rfind(..., 0) == 0 tests only the prefix, because the rest of the not_leader text is not
        // pinned by this test.
        EXPECT_EQ(follower.call(replaceRequest(7, endpoint)).rfind(R"({"ok":false,"error":"not_leader",)", 0),
                  0u);
        Voters leader(1);
        EXPECT_EQ(leader.call(replaceRequest(7, endpoint)), proposed_reply);
        EXPECT_TRUE(leader.pendingFileExists(1));
    }
}

// A retry of a completed operation is recognised by the registry on any
// member; a fresh request on a follower is not its to start.
TEST(ServerMembership, CompletedRetryOnAFollower) {
    Voters v(2);
    EXPECT_EQ(v.call(full_request).rfind(R"({"ok":false,"error":"not_leader",)", 0), 0u);

    // The leader is a peer node driven directly, under the server's mutex just as deliver takes
    // it.
    node::Node& leader = *v.nodes[0];
    {
        io::LockGuard g(v.server->mutex);
        ASSERT_TRUE(leader.prepareReplacement({7, 1, "127.0.0.1:7004", 3, 4}).ok());
    }
    v.deliver();
    {
        io::LockGuard g(v.server->mutex);
        // Members 1 and 2 are completed by hand after delivery; member 2 is the one the server
        // wraps, whose registry answers the retry below.
        for (node::Node* n : {v.nodes[0], v.nodes[1]}) {
            ASSERT_TRUE(n->membership_change_pending);
            ASSERT_TRUE(n->completeMembershipChange().ok());
        }
    }
    // The follower now answers the identical retry itself, with phase complete and the new
    // configuration 2, instead of not_leader.
    EXPECT_EQ(v.call(full_request), R"({"ok":true,"operation":7,"phase":"complete","configuration_id":2})");
    // Bound to its arguments still.
    EXPECT_EQ(v.call(replaceRequest(7, "127.0.0.1:7005")),
              R"({"ok":false,"error":"operation_conflict",)"
              R"("message":"This operation ID is bound to different replacement arguments."})");
}

TEST(ServerMembership, PendingAndConflictingOperations) {
    Voters v(1);
    // A repeat while the operation is proposed gets the same reply at once rather than a second
    // proposal.
    EXPECT_EQ(v.call(full_request), proposed_reply);
    // Reported at once while proposed.
    EXPECT_EQ(v.call(full_request), proposed_reply);
    // While proposed, "membership" reports the phase and operation id 7.
    const std::string membership = v.call(R"({"op":"membership"})");
    EXPECT_NE(membership.find(R"("phase":"proposed")"), std::string::npos) << membership;
    EXPECT_NE(membership.find(R"("operation_id":7,)"), std::string::npos) << membership;

    // A different operation id is refused as pending while operation 7 is unfinished.
    EXPECT_EQ(
        v.call(replaceRequest(8, "127.0.0.1:7005")),
        R"({"ok":false,"error":"operation_pending","message":"Another voter replacement is still pending."})");
    // Reusing id 7 with a different endpoint is a conflict, not a repeat: the id stays bound to
    // its first arguments.
    EXPECT_EQ(v.call(replaceRequest(7, "127.0.0.1:7005")),
              R"({"ok":false,"error":"operation_conflict",)"
              R"("message":"This operation ID is bound to different replacement arguments."})");
}

// An attempt that stopped after recording the operation is resumed by the
// same request.
TEST(ServerMembership, PreparedOperationIsResumed) {
    Voters v(1);
    {
        io::LockGuard g(v.server->mutex);
        // Records operation 7 in the prepared phase, as an attempt that stopped right after
        // recording it would leave it.
        ASSERT_TRUE(v.server->node
                        ->persistPendingOperation({7, 1, "127.0.0.1:7004", 3, 4},
                                                  node::Node::PendingOperationPhase::prepared)
                        .ok());
    }
    // Even a prepared, unproposed operation blocks a different operation id.
    EXPECT_NE(v.call(replaceRequest(8, "127.0.0.1:7004")).find("operation_pending"), std::string::npos);
    // The identical request resumes the operation: the reply is proposed, and the recorded phase
    // advances from prepared to proposed.
    EXPECT_EQ(v.call(full_request), proposed_reply);
    auto pending = v.server->node->pendingOperation();
    ASSERT_TRUE(pending.ok() && pending.value());
    EXPECT_EQ(pending.value()->phase, node::Node::PendingOperationPhase::proposed);
    // Either of the log's two stop flags is accepted, since which one is set at this point is not
    // pinned.
    EXPECT_TRUE(v.server->node->log->stop_pending || v.server->node->log->stop_sign);
}

// A member as its own process over mutual TLS: the caller is whoever its
// certificate names. A lone voter cannot be replaced, which shows the
// administrator got past the caller checks to the registry's.
TEST(ServerMembership, AdministratorCertificateOverMutualTls) {
    support::Pki pki;
    support::ScratchDir dir;
    const std::uint16_t port = support::freeLoopbackPort();
    // A single member listening on a free loopback port with node1's certificate, allow-listing
    // the administrator name "ops".
    support::MemberProcess member(QUEND_SERVE_HOST,
                                  {"--node-id", "1", "--dir", dir.pathOf("data"), "--listen",
                                   "127.0.0.1:" + std::to_string(port), "--tls-cert", pki.pem("node1"),
                                   "--tls-key", pki.key("node1"), "--tls-ca", pki.pem("ca"), "--admin", "ops",
                                   "--tick-ms", "10"},
                                  dir.path(), {"", port});
    ASSERT_TRUE(member.waitReady()) << member.err();
    // Asks to replace voter 1, the only voter, so a caller that passes the caller checks reaches
    // the registry's too_few_voters refusal instead.
    const std::string request =
        R"({"op":"replace-voter","operation":1,"expected_config":1,"old_node":1,"new_node":2,)"
        R"("endpoint":"127.0.0.1:7002"})";
    struct Case {
        const char* certificate;
        std::string reply;
    } cases[] = {
        {"admin", R"({"ok":false,"error":"too_few_voters",)"
                  R"("message":"Replacing a voter would leave an unsupported voter set."})"},
        {"node2", R"({"ok":false,"error":"unauthorized",)"
                  R"("message":"membership operations require a quend-admin certificate"})"},
    };
    // After each caller, "membership" must still list one voter whose endpoint is the member's
    // listen port: neither request changed the configuration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate);
        auto ctx = tls::Context::initClient(pki.config(c.certificate));
        ASSERT_TRUE(ctx.ok());
        support::RawClient client(member.endpoint(), &ctx.value());
        ASSERT_TRUE(client.hello());
        EXPECT_EQ(client.call(request), c.reply);
        const std::string membership = client.call(R"({"op":"membership"})");
        EXPECT_EQ(membership.rfind(R"({"ok":true,"database_id":")", 0), 0u) << membership;
        EXPECT_NE(membership.find(R"("nodes":[{"id":1,"role":"data-voter","endpoint":"127.0.0.1:)" +
                                  std::to_string(port) + "\"}]}"),
                  std::string::npos)
            << membership;
    }
    // A fresh administrator connection sends "stop", and the member is expected to exit with
    // status 0.
    auto ctx = tls::Context::initClient(pki.config("admin"));
    ASSERT_TRUE(ctx.ok());
    support::RawClient client(member.endpoint(), &ctx.value());
    ASSERT_TRUE(client.hello());
    EXPECT_EQ(client.call(R"({"op":"stop"})"), R"({"ok":true})");
    EXPECT_EQ(member.waitExit(), 0);
}

// The phase a member reports in "membership", or "" without an answer.
std::string phaseOf(support::ProcessCluster& cluster, std::size_t i) {
    // A failed call and a reply without a phase field both give "", which never equals an awaited
    // phase.
    auto reply = cluster.callJson(i, R"({"op":"membership"})");
    if (!reply.ok()) return "";
    return support::stringField(reply.value(), "phase").value_or("");
}

// Polls every 50 ms for up to 20 s.
bool awaitPhase(support::ProcessCluster& cluster, std::size_t i, std::string_view phase) {
    return support::waitFor(
        std::chrono::seconds(20), [&] { return phaseOf(cluster, i) == phase; },
        std::chrono::milliseconds(50));
}

// Three members over mutual TLS with an administrator allowed: voter 1 is
// replaced by node 4, which never starts (nothing listens at its address),
// so the change is decided but stays degraded; voter 1 retires, and the
// remaining voters answer a retry "complete" and keep taking writes.
TEST(ServerMembership, AdministratorReplacesVoterOneBetweenProcesses) {
    // Four member processes under the sanitizers outlast this case's waits on
    // a loaded machine; the optimized build runs it, the end-to-end
    // replacement case covers the same road.
    if (builtWithSanitizers()) GTEST_SKIP() << "runs in the optimized build";
    support::Pki pki;
    support::ScratchDir dir;
    auto admin_tls = tls::Context::initClient(pki.config("admin"));
    ASSERT_TRUE(admin_tls.ok());
    client::Transport transport;
    transport.tls = &admin_tls.value();
    // Three member processes, each started with "--admin ops" and a 25 ms tick; every call goes
    // through the administrator's TLS transport.
    support::ProcessCluster cluster(dir, {{1}, {2}, {3}}, {"--tick-ms", "25", "--admin", "ops"}, transport);
    for (std::size_t i = 0; i < 3; i++) {
        const std::string name = "node" + std::to_string(i + 1);
        // Member i presents the certificate of node i+1 and trusts the test CA.
        cluster.setMemberArgs(
            i, {"--tls-cert", pki.pem(name), "--tls-key", pki.key(name), "--tls-ca", pki.pem("ca")});
    }
    ASSERT_TRUE(cluster.startAll());
    ASSERT_TRUE(cluster.awaitLeader());

    // Node 4's endpoint is a free loopback port, so nothing answers there.
    const std::string request = R"({"op":"replace-voter","operation":1,"expected_config":1,"old_node":1,)"
                                R"("new_node":4,"endpoint":"127.0.0.1:)" +
                                std::to_string(support::freeLoopbackPort()) + "\"}";
    // Leadership may still move just after the election: the request is
    // the same operation wherever it lands.
    std::string proposed;
    // Each round tries members 0 to 2 until one answers ok; a member that is not leader refuses,
    // and the next one is tried. Up to 100 rounds are run, scaled by timeScale. A transport
    // failure is kept as its error name, so the EXPECT below shows the last answer.
    for (int round = 0; round < 100 * support::timeScale() && proposed.rfind(R"({"ok":true)", 0) != 0;
         round++) {
        for (std::size_t i = 0; i < 3 && proposed.rfind(R"({"ok":true)", 0) != 0; i++) {
            auto r = cluster.call(i, request);
            proposed = r.ok() ? r.value() : errorName(r.error());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(proposed, R"({"ok":true,"operation":1,"phase":"proposed","next_configuration_id":2})");

    // A proposal dies with a leader deposed before it was chosen (on a
    // loaded machine that happens): the administrator sends the same
    // request again, every 2 s here, until the voters run the change.
    for (std::size_t i : {1u, 2u}) {
        bool degraded = false;
        for (int round = 0; round < 400 * support::timeScale() && !degraded; round++) {
            degraded = phaseOf(cluster, i) == "active-degraded";
            if (!degraded && round % 40 == 39)
                for (std::size_t j = 0; j < 3; j++)
                    (void)cluster.call(j, request);
            if (!degraded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(degraded) << i << ": " << phaseOf(cluster, i);
    }
    // Voter 1, the one being replaced, ends in the retired phase.
    EXPECT_TRUE(awaitPhase(cluster, 0, "retired")) << phaseOf(cluster, 0);

    // A retry to voter 3 now reports the change complete with configuration 2.
    auto again = cluster.call(2, request);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), R"({"ok":true,"operation":1,"phase":"complete","configuration_id":2})");

    // Voters 2 and 3 are a quorum of the new configuration. The write may
    // land although its answer was lost, so sending it again must change
    // nothing.
    const std::string write = R"x({"op":"exec","sql":"create table if not exists t(a)"})x";
    bool written = false;
    std::string last;
    for (int round = 0; round < 200 * support::timeScale() && !written; round++) {
        // Only members 1 and 2 are tried, since voter 1 has retired.
        for (std::size_t i = 1; i < 3 && !written; i++) {
            auto r = cluster.call(i, write);
            last = r.ok() ? r.value() : errorName(r.error());
            written = r.ok() && r.value().rfind(R"({"ok":true)", 0) == 0;
        }
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(written) << last;
    cluster.stopAll();
}

TEST(ServerMembership, RefusalTable) {
    const std::string_view busy_write = "A database write is still in progress.";
    const std::string_view busy_leader = "The leader is still applying slots it inherited; retry.";
    // Each row gives the code, message and Error that classify must map to. Four errors share
    // replacement_busy, split between two messages: an open or in-flight write versus a leader
    // still catching up.
    const replacement_error::Entry rows[] = {
        {"stale_configuration", "The expected configuration is no longer active.", Error::StaleConfiguration},
        {"unknown_voter", "The node being replaced is not a current data voter.", Error::UnknownVoter},
        {"node_id_not_fresh", "The replacement node ID has already been allocated.", Error::NodeIdNotFresh},
        {"node_id_exhausted", "The node ID allocation fence cannot advance.", Error::NodeIdExhausted},
        {"operation_id_exhausted", "The replacement operation ID space cannot advance.",
         Error::OperationIdExhausted},
        {"configuration_id_exhausted", "The configuration ID space cannot advance.",
         Error::ConfigurationIdExhausted},
        {"invalid_endpoint", "The replacement endpoint is empty, malformed, or too long.",
         Error::InvalidEndpoint},
        {"endpoint_in_use", "Another current node already uses the replacement endpoint.",
         Error::EndpointInUse},
        {"too_few_voters", "Replacing a voter would leave an unsupported voter set.", Error::TooFewVoters},
        {"operation_conflict", "This operation ID is bound to different replacement arguments.",
         Error::OperationConflict},
        {"operation_pending", "Another voter replacement is still pending.", Error::OperationPending},
        {"operation_history_expired", "This operation ID is older than the retained result history.",
         Error::OperationHistoryExpired},
        {"corrupt_pending_operation", "The durable pending replacement record is unreadable.",
         Error::CorruptPendingOperation},
        {"replacement_busy", busy_write, Error::TransactionOpen},
        {"replacement_busy", busy_write, Error::WriteInFlight},
        {"replacement_busy", busy_leader, Error::LeaderCatchingUp},
        {"replacement_busy", busy_leader, Error::LeaderNotReady},
        {"storage_failed", "Durable storage failed, so this node cannot replace a voter.",
         Error::StorageFailed},
        {"no_registry", "This node does not have decided registry membership.", Error::NoDecidedRegistry},
        {"role_cannot_write", "This node role cannot coordinate a voter replacement.",
         Error::RoleCannotWrite},
    };
    // Every row is checked for both its code and its message.
    for (const auto& row : rows) {
        SCOPED_TRACE(errorName(row.error));
        const auto r = replacement_error::classify(row.error);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.message, row.message);
    }
    // Errors without a row fall back to replace_rejected, with the error's own name as the
    // message.
    for (Error other : {Error::OperationAlreadyProposed, Error::LogSealed, Error::Timeout}) {
        const auto r = replacement_error::classify(other);
        EXPECT_EQ(r.code, "replace_rejected");
        EXPECT_EQ(r.message, errorName(other));
    }
}

} // namespace
} // namespace quend::server
