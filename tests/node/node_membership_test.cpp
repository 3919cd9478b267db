// Voter replacements: the "PENDING-OP" file both ways, a replacement from
// request to completion among three voters, crashes at each of its points,
// failures in the middle of finishing a change, and a power cut at every
// step of finishing one.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "cluster_fixture.h"
#include "node_fixture.h"
#include "support/child.h"
#include "support/crash_model.h"
#include "support/files.h"
#include "support/heap_retention.h"

namespace quend::node::testing {
namespace {

namespace fs = std::filesystem;
using Phase = Node::PendingOperationPhase;

constexpr U128 membership_database_id = 0x5eed;
constexpr char pending_path[] = "/PENDING-OP";

// Node 3 leaves, node 4 (never started, never contacted) takes its place.
constexpr char new_endpoint[] = "127.0.0.4:7000";
registry::ReplacementRequest replaceThree(std::uint64_t operation_id = 7) {
    return {operation_id, 1, new_endpoint, 3, 4};
}

// Every file under `dir` with its bytes, to show that nothing was written.
std::map<std::string, support::Bytes> filesOf(const std::string& dir) {
    std::map<std::string, support::Bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().string()] = support::readFile(e.path().string());
    return out;
}

// Three voters with a decided registry, each in `root`/n<id>, whose
// messages the test hands over; envelopes to a member that is not running
// (the new node 4) are dropped.
class Cluster {
  public:
    Cluster(io::Runtime& rt, std::string root) : rt_(rt), root_(std::move(root)) {}

    std::string dirOf(std::uint32_t id) const { return root_ + "/n" + std::to_string(id); }

    OpenOptions options(std::uint32_t id) const {
        OpenOptions o = memberOptions(dirOf(id), id, {1, 2, 3}, membership_database_id);
        std::vector<registry::NodeRecord> records;
        for (std::uint32_t n = 1; n <= 3; n++)
            records.push_back(
                registry::NodeRecord::init(n, roles::Role::data_voter, "n" + std::to_string(n) + ":7000")
                    .value());
        o.registry_nodes = records;
        return o;
    }

    Node& open(std::uint32_t id) {
        auto n = Node::open(rt_, options(id));
        if (!n.ok()) {
            ADD_FAILURE() << "open " << id << ": " << errorName(n.error());
            std::abort();
        }
        nodes_[id] = std::move(n).value();
        return *nodes_[id];
    }
    void openAll() {
        for (std::uint32_t id = 1; id <= 3; id++)
            open(id);
    }
    void close(std::uint32_t id) { nodes_.erase(id); }
    Node& operator[](std::uint32_t id) { return *nodes_.at(id); }

    void deliver() {
        for (bool moved = true; moved;) {
            moved = false;
            for (auto& [id, from] : nodes_) {
                std::vector<Envelope> out = std::move(from->outbox);
                from->outbox.clear();
                for (const Envelope& e : out) {
                    auto to = nodes_.find(e.to);
                    if (to == nodes_.end()) continue;
                    moved = true;
                    if (const auto* batch = batchOf(e)) {
                        auto bytes = from->store.load(batch->payload_hash);
                        ASSERT_TRUE(bytes.ok());
                        ASSERT_TRUE(
                            to->second->store.putNamed(batch->payload_hash, bytes.value().span()).ok());
                    }
                    auto s = to->second->stepEnvelope(e);
                    ASSERT_TRUE(s.ok()) << errorName(s.error());
                }
            }
        }
    }

    // Node 1 leads and has applied what it inherited.
    void elect() {
        Node& a = (*this)[1];
        for (int i = 0; i < 100 && !(a.log->core.isLeader() && a.proposalFrontierSettled()); i++) {
            ASSERT_TRUE(a.tickProtocol().ok());
            deliver();
        }
        ASSERT_TRUE(a.log->core.isLeader());
    }

    void leaderWrite(const char* sql) {
        auto r = (*this)[1].exec(sql);
        ASSERT_TRUE(r.ok()) << errorName(r.error());
        deliver();
    }

    // An elected cluster with one table.
    void start() {
        openAll();
        elect();
        ASSERT_TRUE((*this)[1].bootstrapSchemaIfMissing().ok());
        deliver();
        leaderWrite("create table t(a)");
    }

    // What the pump does for every member with a change pending: node 3 is
    // retired by the replacement, the others finish it.
    void completeAll() {
        for (auto& [id, n] : nodes_) {
            if (!n->membership_change_pending) continue;
            auto s = n->completeMembershipChange();
            if (id == 3)
                EXPECT_EQ(s.error(), Error::RetiredByReconfiguration);
            else
                EXPECT_TRUE(s.ok()) << id << ": " << errorName(s.error());
        }
    }

  private:
    io::Runtime& rt_;
    std::string root_;
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;
};

// Node `n` finished the replacement of 3 by 4.
void expectReplaced(Node& n) {
    EXPECT_EQ(n.identity.configuration_id, 2u);
    ASSERT_TRUE(n.decided_registry);
    EXPECT_EQ(n.decided_registry->configuration_id, 2u);
    EXPECT_EQ(n.decided_registry->voterIds().slice().back(), 4u);
    EXPECT_EQ(n.member_count, 3);
    EXPECT_EQ(n.members[2], 4u);
    EXPECT_EQ(n.log->configuration_id, 2u);
    EXPECT_FALSE(n.membership_change_pending);
    EXPECT_FALSE(n.membership_completion);
}

class MembershipTest : public NodeTest {
  protected:
    Cluster cluster{scratch.rt, scratch.path()};
};

// ---------------------------------------------------------------- the file

TEST_F(MembershipTest, PendingFileBothWays) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    const std::string endpoint(64, 'e');
    const std::string ep = endpoint.substr(0, 63) + ":";
    const registry::ReplacementRequest request{18446744073709551615ull, 42, ep, 4294967295u, 9};
    const std::string golden = "format=1\noperation_id=18446744073709551615\nexpected_configuration_id=42\n"
                               "old_node_id=4294967295\nnew_node_id=9\nendpoint=" +
                               ep + "\nphase=proposed\n";
    ASSERT_TRUE(n->persistPendingOperation(request, Phase::proposed).ok());
    EXPECT_EQ(support::readFile<std::string>(path + pending_path), golden);

    struct Case {
        std::string text;
        Phase phase;
    } cases[] = {
        {golden, Phase::proposed},
        {"format=1\noperation_id=18446744073709551615\nexpected_configuration_id=42\nold_node_id=4294967295\n"
         "new_node_id=9\nendpoint=" +
             ep + "\nphase=prepared\n",
         Phase::prepared},
        // Any order, blank lines and lines without "=" are read as well.
        {"phase=prepared\n\nnoise\nendpoint=" + ep +
             "\nnew_node_id=9\nold_node_id=4294967295\nexpected_configuration_id=42\n"
             "operation_id=18446744073709551615\nformat=1\n",
         Phase::prepared},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        support::writeFile(path + pending_path, c.text);
        auto read = n->pendingOperation();
        ASSERT_TRUE(read.ok()) << errorName(read.error());
        ASSERT_TRUE(read.value());
        const auto& op = *read.value();
        EXPECT_EQ(op.phase, c.phase);
        EXPECT_TRUE(op.matches(request));
        EXPECT_EQ(op.endpointText(), ep);
        auto other = request;
        other.new_endpoint = "n4:7001";
        EXPECT_FALSE(op.matches(other));
        other = request;
        other.expected_configuration_id = 43;
        EXPECT_FALSE(op.matches(other));
    }

    ASSERT_TRUE(n->clearPendingOperation().ok());
    EXPECT_FALSE(support::fileExists(path + pending_path));
    auto none = n->pendingOperation();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value());
}

TEST_F(MembershipTest, CorruptPendingFiles) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    auto file = [](std::string format, std::string op, std::string endpoint, std::string phase,
                   std::string node = "3") {
        return "format=" + format + "\noperation_id=" + op +
               "\nexpected_configuration_id=1\nold_node_id=" + node +
               "\nnew_node_id=4\nendpoint=" + endpoint + "\nphase=" + phase + "\n";
    };
    const std::string ok = file("1", "7", "127.0.0.4:7000", "prepared");
    const std::string rest = "format=1\nexpected_configuration_id=1\nold_node_id=3\nnew_node_id=4\n"
                             "endpoint=127.0.0.4:7000\nphase=prepared\n";
    const std::string cutOperationId =
        rest + std::string(512 - rest.size() - 17, '\n') + "operation_id=123456789012\n";
    ASSERT_TRUE(n->persistPendingOperation(replaceThree(), Phase::prepared).ok());
    ASSERT_EQ(support::readFile<std::string>(path + pending_path), ok);
    const std::string cases[] = {
        file("1", "7", "n4:7000", "done"),
        file("1", "7", "n4:7000", "Prepared"),
        file("1", "7", "n4-7000", "prepared"),
        file("1", "7", std::string(63, 'h') + ":1", "prepared"), // 65 bytes
        file("1", "7", "n4: 7000", "prepared"),
        file("2", "7", "n4:7000", "prepared"),
        file("01", "7", "n4:7000", "prepared"),
        file("1", "-7", "n4:7000", "prepared"),
        file("1", "0x7", "n4:7000", "prepared"),
        file("1", "18446744073709551616", "n4:7000", "prepared"),
        file("1", "7", "n4:7000", "prepared", "4294967296"),
        file("1", "", "n4:7000", "prepared"),
        ok.substr(0, ok.find("phase=")), // a key missing
        ok.substr(ok.find('\n') + 1),    // the format missing
        std::string(600, '\n') + ok,     // past the 512 bytes read
        ok + std::string(600, '\n'),     // whole within them, but longer
        cutOperationId,                  // cut at 512 bytes it reads operation_id 1234
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        support::writeFile(path + pending_path, text);
        auto read = n->pendingOperation();
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), Error::CorruptPendingOperation);
    }
}

// A line feed in the endpoint would add a key of its own: with the old file
// in place, "endpoint=n4:1\nphase=proposed" read back as an operation already
// proposed.
TEST_F(MembershipTest, EndpointCheckedBeforeTheFileIsWritten) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    ASSERT_TRUE(n->persistPendingOperation(replaceThree(), Phase::prepared).ok());
    const std::string before = support::readFile<std::string>(path + pending_path);
    const std::string endpoints[] = {"n4:1\nphase=proposed",
                                     "n4:1\r",
                                     "n4 :1",
                                     "",
                                     "n4-1",
                                     std::string(64, 'h') + ":",
                                     std::string("n4:\x7f", 4),
                                     std::string("n4:\0", 4)};
    for (const auto& ep : endpoints) {
        SCOPED_TRACE(ep);
        auto request = replaceThree();
        request.new_endpoint = ep;
        auto s = n->persistPendingOperation(request, Phase::prepared);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), Error::InvalidEndpoint);
        EXPECT_EQ(support::readFile<std::string>(path + pending_path), before);
    }
}

// ------------------------------------------------------ the replacement

TEST_F(MembershipTest, ReplacementFromRequestToCompletion) {
    cluster.start();
    Node& a = cluster[1];
    const auto request = replaceThree();

    // Requests the registry refuses write nothing.
    auto stale = request;
    stale.expected_configuration_id = 2;
    EXPECT_EQ(a.prepareReplacement(stale).error(), Error::StaleConfiguration);
    EXPECT_FALSE(support::fileExists(cluster.dirOf(1) + pending_path));

    ASSERT_TRUE(a.prepareReplacement(request).ok());
    auto pending = a.pendingOperation();
    ASSERT_TRUE(pending.ok() && pending.value());
    EXPECT_EQ(pending.value()->phase, Phase::proposed);
    EXPECT_EQ(a.prepareReplacement(request).error(), Error::OperationAlreadyProposed);
    EXPECT_EQ(a.prepareReplacement(replaceThree(8)).error(), Error::OperationConflict);
    EXPECT_EQ(a.exec("insert into t values (1)").error(), Error::LogSealed);

    cluster.deliver();
    for (std::uint32_t id = 1; id <= 3; id++)
        EXPECT_TRUE(cluster[id].membership_change_pending) << id;
    EXPECT_EQ(a.exec("insert into t values (1)").error(), Error::LogSealed);

    // The retired voter refuses and writes nothing.
    const auto before = filesOf(cluster.dirOf(3));
    EXPECT_EQ(cluster[3].completeMembershipChange().error(), Error::RetiredByReconfiguration);
    EXPECT_EQ(filesOf(cluster.dirOf(3)), before);
    EXPECT_EQ(cluster[3].identity.configuration_id, 1u);

    for (std::uint32_t id : {1u, 2u}) {
        SCOPED_TRACE(id);
        Node& n = cluster[id];
        const std::uint64_t stop_slot = n.log->stop_slot;
        ASSERT_TRUE(n.completeMembershipChange().ok());
        expectReplaced(n);
        EXPECT_EQ(n.durable_state_slot, stop_slot); // the anchor was taken
        EXPECT_EQ(support::readFile<std::string>(cluster.dirOf(id) + "/REGISTRY"), "0000000000000002");
        EXPECT_EQ(n.completeMembershipChange().error(), Error::NoStopSign);
    }
    EXPECT_FALSE(support::fileExists(cluster.dirOf(1) + pending_path));
    EXPECT_EQ(a.prepareReplacement(request).error(), Error::OperationAlreadyComplete);

    // Reopened, both stay on the new configuration, and still feed the
    // slots up to the stop sign to learners under the configuration that
    // chose them.
    for (std::uint32_t id : {1u, 2u}) {
        const std::uint64_t stop_slot = cluster[id].ended_configuration.value().stop_slot;
        cluster.close(id);
        Node& n = cluster.open(id);
        expectReplaced(n);
        EXPECT_EQ(n.chosenInConfiguration(stop_slot), 1u);
        EXPECT_EQ(n.chosenInConfiguration(stop_slot + 1), 2u);
    }
}

TEST_F(MembershipTest, ReplacementRefusals) {
    cluster.start();
    Node& a = cluster[1];
    struct Case {
        bool Node::*flag;
        Error error;
    } cases[] = {{&Node::fatal_storage_error, Error::StorageFailed},
                 {&Node::live_transaction, Error::TransactionOpen}};
    for (const auto& c : cases) {
        a.*c.flag = true;
        EXPECT_EQ(a.prepareReplacement(replaceThree()).error(), c.error);
        a.*c.flag = false;
    }
    EXPECT_FALSE(support::fileExists(cluster.dirOf(1) + pending_path));
    EXPECT_EQ(a.completeMembershipChange().error(), Error::NoStopSign);

    // The registry takes these (a colon is all it asks), but no member could
    // ever connect to them: refused before the file is written.
    for (const char* endpoint : {"h:http", "h:", "h:0", "h:70000", "db.example:7000"}) {
        SCOPED_TRACE(endpoint);
        auto request = replaceThree();
        request.new_endpoint = endpoint;
        auto prepared = a.prepareReplacement(request);
        ASSERT_FALSE(prepared.ok());
        EXPECT_EQ(prepared.error(), Error::InvalidEndpoint);
        EXPECT_FALSE(support::fileExists(cluster.dirOf(1) + pending_path));
    }

    auto local = openLocal(); // no registry
    ASSERT_TRUE(local);
    EXPECT_EQ(local->prepareReplacement(replaceThree()).error(), Error::NoDecidedRegistry);
}

// A chosen stop sign not yet applied by this node leaves it untouched.
TEST_F(MembershipTest, CompletionWaitsForTheStopSign) {
    cluster.start();
    Node& a = cluster[1];
    ASSERT_TRUE(a.prepareReplacement(replaceThree()).ok());
    cluster.deliver();
    // Pretend the stop sign's slot is still ahead of the image.
    const std::uint64_t applied = a.applied_slot;
    a.applied_slot = applied - 1;
    EXPECT_EQ(a.completeMembershipChange().error(), Error::StopNotApplied);
    EXPECT_EQ(a.identity.configuration_id, 1u);
    a.applied_slot = applied;
    ASSERT_TRUE(a.completeMembershipChange().ok());
    expectReplaced(a);
}

// ------------------------------------------------------- reconciliation

// The file at open against the stop sign the log holds.
TEST_F(MembershipTest, ReconcileAtOpen) {
    struct Case {
        const char* name;
        Phase phase;
        std::uint64_t operation_id; // the file's; the log's stop sign is for 7
        bool exists_after;
        Phase phase_after;
    } cases[] = {
        {"prepared, stop sign of this operation", Phase::prepared, 7, true, Phase::proposed},
        {"proposed, stop sign of this operation", Phase::proposed, 7, true, Phase::proposed},
        {"prepared, another operation's stop sign", Phase::prepared, 8, false, {}},
        {"proposed, another operation's stop sign", Phase::proposed, 8, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(scratch.pathOf("n1"));
        fs::remove_all(scratch.pathOf("n2"));
        fs::remove_all(scratch.pathOf("n3"));
        Cluster cl(scratch.rt, scratch.path());
        cl.start();
        // Node 2 recorded an operation of its own; node 1's stop sign wins.
        auto mine = replaceThree(c.operation_id);
        mine.new_endpoint = c.operation_id == 7 ? new_endpoint : "n5:7000";
        ASSERT_TRUE(cl[2].persistPendingOperation(mine, c.phase).ok());
        ASSERT_TRUE(cl[1].prepareReplacement(replaceThree()).ok());
        cl.deliver();
        ASSERT_TRUE(cl[2].membership_change_pending);
        cl.close(2);
        Node& b = cl.open(2);
        auto after = b.pendingOperation();
        ASSERT_TRUE(after.ok());
        ASSERT_EQ(after.value().has_value(), c.exists_after);
        if (c.exists_after) {
            EXPECT_EQ(after.value()->phase, c.phase_after);
        }
    }
}

// With no stop sign in the log the file stays, whatever its phase, and a
// retry of the same request proposes it: a "proposed" stop sign that lost
// its slot must not block every later replacement.
TEST_F(MembershipTest, ProposedFileWhoseStopSignLostItsSlotIsRetried) {
    for (Phase phase : {Phase::prepared, Phase::proposed}) {
        SCOPED_TRACE(int(phase));
        fs::remove_all(scratch.pathOf("n1"));
        fs::remove_all(scratch.pathOf("n2"));
        fs::remove_all(scratch.pathOf("n3"));
        Cluster cl(scratch.rt, scratch.path());
        cl.openAll();
        ASSERT_TRUE(cl[1].persistPendingOperation(replaceThree(), phase).ok());
        cl.close(1);
        Node& a = cl.open(1);
        auto kept = a.pendingOperation();
        ASSERT_TRUE(kept.ok() && kept.value());
        EXPECT_EQ(kept.value()->phase, phase);
        cl.elect();
        EXPECT_EQ(a.prepareReplacement(replaceThree(8)).error(), Error::OperationConflict);
        ASSERT_TRUE(a.prepareReplacement(replaceThree()).ok());
        EXPECT_EQ(a.prepareReplacement(replaceThree()).error(), Error::OperationAlreadyProposed);
        cl.deliver();
        cl.completeAll();
        expectReplaced(a);
        EXPECT_FALSE(support::fileExists(cl.dirOf(1) + pending_path));
    }
}

// Another operation's stop sign won and the change completed: the file is
// removed when finishing the change, or at the next open when the change
// was finished without it (state transfer), so the next replacement is not
// refused. A file for an operation against the new configuration stays.
TEST_F(MembershipTest, FileOfALosingOperationIsCleared) {
    struct Case {
        Phase phase;
        std::uint64_t expected;
        bool reopen;
        bool exists_after;
    } cases[] = {
        {Phase::proposed, 1, false, false},
        {Phase::prepared, 1, false, false},
        {Phase::proposed, 2, false, true},
        {Phase::proposed, 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << int(c.phase) << " expected " << c.expected << " reopen " << c.reopen);
        fs::remove_all(scratch.pathOf("n1"));
        fs::remove_all(scratch.pathOf("n2"));
        fs::remove_all(scratch.pathOf("n3"));
        Cluster cl(scratch.rt, scratch.path());
        cl.start();
        ASSERT_TRUE(cl[1].prepareReplacement(replaceThree()).ok());
        cl.deliver();
        registry::ReplacementRequest other{9, c.expected, "n5:7000", 1, 5};
        if (c.reopen) {
            // Finished without the file, which appears only afterwards.
            ASSERT_TRUE(cl[2].completeMembershipChange().ok());
            ASSERT_TRUE(cl[2].persistPendingOperation(other, c.phase).ok());
            cl.close(2);
            cl.open(2);
        } else {
            ASSERT_TRUE(cl[2].persistPendingOperation(other, c.phase).ok());
            ASSERT_TRUE(cl[2].completeMembershipChange().ok());
        }
        expectReplaced(cl[2]);
        EXPECT_EQ(support::fileExists(cl.dirOf(2) + pending_path), c.exists_after);
    }
}

// ------------------------------------------- failures while finishing

// Fails the first rename or link whose source or target name contains
// `part`.
struct FailRename {
    const char* part;
    bool fired = false;

    static io::FaultDecision hook(void* ctx, const io::FileOpCall& call) {
        auto* self = static_cast<FailRename*>(ctx);
        const bool naming =
            call.op == io::FileOp::rename || call.op == io::FileOp::link || call.op == io::FileOp::link_tmp;
        auto has = [&](const char* s) { return s && std::strstr(s, self->part); };
        if (call.done || self->fired || !naming || !(has(call.name) || has(call.to_name))) return {};
        self->fired = true;
        return {EIO, SIZE_MAX};
    }
};

// A failure after the log core moved to the new configuration: the core no
// longer holds the stop sign, and a repeat must still finish the change
// rather than leave writes refused until the node is reopened.
TEST_F(MembershipTest, RepeatAfterALateFailureFinishes) {
    for (const char* part : {"APPLIED", "PENDING-OP"}) {
        SCOPED_TRACE(part);
        fs::remove_all(scratch.pathOf("n1"));
        fs::remove_all(scratch.pathOf("n2"));
        fs::remove_all(scratch.pathOf("n3"));
        Cluster cl(scratch.rt, scratch.path());
        cl.start();
        Node& a = cl[1];
        ASSERT_TRUE(a.prepareReplacement(replaceThree()).ok());
        cl.deliver();
        const std::uint64_t stop_slot = a.log->stop_slot;

        FailRename fault{part};
        scratch.rt.setFaultHook({&fault, &FailRename::hook});
        auto failed = a.completeMembershipChange();
        scratch.rt.setFaultHook({});
        ASSERT_TRUE(fault.fired);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(a.log->configuration_id, 2u);
        EXPECT_TRUE(a.membership_change_pending);

        auto repeated = a.completeMembershipChange();
        ASSERT_TRUE(repeated.ok()) << errorName(repeated.error());
        expectReplaced(a);
        EXPECT_EQ(a.durable_state_slot, stop_slot);
        EXPECT_FALSE(support::fileExists(cl.dirOf(1) + pending_path));
        EXPECT_EQ(a.completeMembershipChange().error(), Error::NoStopSign);
    }
}

// Failures before the identity moves: a repeat writes the same files again.
TEST_F(MembershipTest, RepeatAfterAnEarlyFailureFinishes) {
    for (const char* part : {"0000000000000002", "REGISTRY", "identity"}) {
        SCOPED_TRACE(part);
        fs::remove_all(scratch.pathOf("n1"));
        fs::remove_all(scratch.pathOf("n2"));
        fs::remove_all(scratch.pathOf("n3"));
        Cluster cl(scratch.rt, scratch.path());
        cl.start();
        Node& a = cl[1];
        ASSERT_TRUE(a.prepareReplacement(replaceThree()).ok());
        cl.deliver();
        FailRename fault{part};
        scratch.rt.setFaultHook({&fault, &FailRename::hook});
        auto failed = a.completeMembershipChange();
        scratch.rt.setFaultHook({});
        ASSERT_TRUE(fault.fired);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(a.identity.configuration_id, 1u);
        EXPECT_TRUE(a.membership_change_pending);
        ASSERT_TRUE(a.completeMembershipChange().ok());
        expectReplaced(a);
    }
}

// ------------------------------------------------------------- crashes

class MembershipCrashTest : public MembershipTest {};

// A crash at each point of a replacement, then a reopen of all three: the
// operation completes (a client's retry of the same request included) and
// "PENDING-OP" is gone.
TEST_F(MembershipCrashTest, EveryPointCompletesAfterReopen) {
    for (const char* point :
         {"after_pending_op", "after_replacement_submission", "after_replacement_proposed",
          "after_registry_blob", "after_registry_pointer", "after_ended_configuration"}) {
        SCOPED_TRACE(point);
        for (std::uint32_t id = 1; id <= 3; id++)
            fs::remove_all(cluster.dirOf(id));
        auto outcome = support::runChild([&] {
            ::setenv("QUEND_FAILPOINT", point, 1);
            Cluster cl(scratch.rt, scratch.path());
            cl.start();
            if (!cl[1].prepareReplacement(replaceThree()).ok()) std::_Exit(2);
            cl.deliver();
            (void)cl[1].completeMembershipChange();
            std::_Exit(1); // not reached when the point fired
        });
        ASSERT_TRUE(outcome.exited);
        ASSERT_EQ(outcome.status, 137) << outcome.stderr_text;
        EXPECT_EQ(outcome.stderr_text, std::string("quend: failpoint '") + point + "' hit\n");

        Cluster cl(scratch.rt, scratch.path());
        cl.openAll();
        Node& a = cl[1];
        auto pending = a.pendingOperation();
        ASSERT_TRUE(pending.ok() && pending.value());
        // The proposal reached the journal before the crash: the open says so.
        const bool submitted = std::string(point) != "after_pending_op";
        EXPECT_EQ(pending.value()->phase, submitted ? Phase::proposed : Phase::prepared);

        cl.completeAll();
        if (a.identity.configuration_id == 1) {
            cl.elect();
            if (!a.membership_change_pending) {
                // Nothing reached the log: the client retries.
                EXPECT_FALSE(submitted);
                ASSERT_TRUE(a.prepareReplacement(replaceThree()).ok());
            }
            cl.deliver();
            cl.completeAll();
        }
        expectReplaced(a);
        expectReplaced(cl[2]);
        EXPECT_FALSE(support::fileExists(cl.dirOf(1) + pending_path));
        EXPECT_EQ(a.prepareReplacement(replaceThree()).error(), Error::OperationAlreadyComplete);
    }
}

// A power cut at every step of finishing a change on node 1. Whenever the
// identity names the new configuration, the journal holds the stop sign's
// commit (a node reopened on the new configuration below its stop sign
// would let a new leader fill old slots with noops) and the record of the
// configuration it ended; otherwise the change is still pending and
// finishes on a repeat.
TEST_F(MembershipCrashTest, PowerCutWhileFinishing) {
    support::CrashDir crash;
    Cluster cl(crash.rt, crash.path());
    cl.start();
    Node& a = cl[1];
    ASSERT_TRUE(a.prepareReplacement(replaceThree()).ok());
    // From here on the stop sign's commit is not yet on node 1's disk.
    support::CrashModel model(crash.rt, cl.dirOf(1));
    cl.deliver();
    ASSERT_TRUE(a.membership_change_pending);
    const std::uint64_t stop_slot = a.log->stop_slot;
    const std::size_t first = model.opCount();
    ASSERT_TRUE(a.completeMembershipChange().ok());
    const std::size_t last = model.opCount();
    ASSERT_GT(last, first);

    support::CaseWatch watch("PowerCutWhileFinishing");
    io::Runtime rt;
    // Each crash state opens a member, whose tables would otherwise be
    // faulted in afresh every time.
    support::keepFreedMemoryResident();
    // Under the sanitizers every crash point still runs, each with one of
    // the seeds in turn rather than all of them.
    const std::uint64_t seeds = support::crashSeeds(6);
    const bool every_seed = !builtWithSanitizers();
    int moved = 0;
    for (std::size_t k = first; k <= last; k++) {
        for (std::uint64_t seed = every_seed ? 0 : k % seeds; seed < seeds; seed += every_seed ? 1 : seeds) {
            SCOPED_TRACE(::testing::Message() << "crash after " << k << " seed " << seed);
            watch.at(seed);
            support::CrashDir after;
            const std::string dir = after.pathOf("n1");
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
            model.materialize(k, seed, dir);
            OpenOptions o = cl.options(1);
            o.directory = dir;
            auto opened = Node::open(rt, o);
            ASSERT_TRUE(opened.ok()) << errorName(opened.error());
            Node& n = *opened.value();
            if (n.identity.configuration_id == 2) {
                moved++;
                EXPECT_GE(n.applied_slot, stop_slot);
                EXPECT_FALSE(n.membership_change_pending);
                EXPECT_EQ(n.chosenInConfiguration(stop_slot), 1u);
                continue;
            }
            ASSERT_EQ(n.identity.configuration_id, 1u);
            // The registry may already name the new configuration; then the
            // stop sign is chosen in the journal and the change finishes.
            if (n.decided_registry->configuration_id == 2 || n.membership_change_pending) {
                ASSERT_TRUE(n.membership_change_pending);
                ASSERT_TRUE(n.completeMembershipChange().ok());
                EXPECT_EQ(n.identity.configuration_id, 2u);
            }
        }
    }
    EXPECT_GT(moved, 0);
}

} // namespace
} // namespace quend::node::testing
