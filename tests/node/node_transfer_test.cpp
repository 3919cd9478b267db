// State transfer on the node: a pin is the anchor's image byte for byte and
// leaves no file behind; an install refuses in its fixed order before it
// touches anything, and once it renames the image it finishes, or the next
// open does; a crash at every point reopens on either the whole old image
// or the whole new one; fetched registries are taken only when they are
// exactly the join descriptor's; history hashes are known for recent
// slots, the anchor and the trim.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "node_fixture.h"
#include "support/child.h"

namespace quend::node::testing {
namespace {

namespace fs = std::filesystem;

inline constexpr U128 shared_id = 0x7a11;

std::vector<std::uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeAll(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string pinPath(const std::string& dir, const Node::TransferPin& pin) {
    return dir + "/consensus/" + pin.file_name.data();
}

// The pin files in the node's "consensus" directory, by name.
std::vector<std::string> pinFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir + "/consensus")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("transfer-pin")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Node::TransferredImage imageOf(const Node::TransferPin& pin) {
    Node::TransferredImage image;
    image.configuration_id = pin.anchor.configuration_id;
    image.anchor_slot = pin.anchor.global_slot;
    image.history_hash = pin.anchor.history_hash;
    image.db_size = pin.size;
    image.image_sha256 = pin.image_sha256;
    image.page_size = pin.anchor.sqlite_page_size;
    image.last_data_slot = pin.anchor.last_data_slot;
    image.last_batch_id = pin.anchor.last_batch_id;
    image.last_chain = pin.anchor.last_chain;
    return image;
}

void expectTransferIntact(Node& n) {
    auto report = n.integrityCheck();
    ASSERT_TRUE(report.ok()) << errorName(report.error());
    EXPECT_TRUE(report.value().ok());
}

// Two lone voters of one database: the source holds 40 rows, the target
// 3 and an older history; the source's pinned image is staged in the
// target's directory as a transfer leaves it.
class TransferTest : public NodeTest {
  protected:
    std::string source_path = scratch.pathOf("source");
    std::string target_path = scratch.pathOf("target");

    OpenOptions optionsAt(const std::string& dir) const {
        OpenOptions o;
        o.directory = dir;
        o.node_id = 1;
        o.database_id = shared_id;
        return o;
    }

    std::unique_ptr<Node> openAt(const std::string& dir) {
        auto n = Node::open(scratch.rt, optionsAt(dir));
        EXPECT_TRUE(n.ok()) << errorName(n.error());
        return n.ok() ? std::move(n).value() : nullptr;
    }

    static std::int64_t rows(Node& n) {
        if (!n.db_open) EXPECT_TRUE(n.openLiveDatabase().ok());
        return liveScalar(n, "select count(*) from t");
    }

    void SetUp() override {
        auto source = openAt(source_path);
        ASSERT_TRUE(source);
        write(*source, "create table t(x)");
        for (int i = 0; i < 40; i++)
            write(*source, "insert into t values (randomblob(300))");
        Node::TransferPin pin;
        const Status pinned_now = source->pinTransferImage(pin);
        ASSERT_TRUE(pinned_now.ok()) << errorName(pinned_now.error());
        image = imageOf(pin);
        pinned = readAll(pinPath(source_path, pin));
        pin.close();

        auto target = openAt(target_path);
        ASSERT_TRUE(target);
        write(*target, "create table t(x)");
        for (int i = 0; i < 3; i++)
            write(*target, "insert into t values (1)");
        old_applied = target->applied_slot;
        ASSERT_LT(old_applied, image.anchor_slot);
        stage();
    }

    void stage() { writeAll(target_path + "/.transfer-install.db", pinned); }

    Node::TransferredImage image;
    std::vector<std::uint8_t> pinned;
    std::uint64_t old_applied = 0;
};

TEST_F(TransferTest, PinIsTheAnchoredImageAndLeavesNoFile) {
    auto source = openAt(source_path);
    ASSERT_TRUE(source);
    EXPECT_EQ(image.anchor_slot, source->durable_state_slot);
    EXPECT_EQ(pinned, readAll(source_path + "/current.db"));
    EXPECT_EQ(image.db_size, pinned.size());
    EXPECT_EQ(image.image_sha256, digest::sha256(pinned));
    EXPECT_TRUE(pinFiles(source_path).empty());
    source.reset();

    // Leftover pins of a crash, under the name earlier versions used and
    // under the names of today, are gone after the next open; a file that
    // only looks alike stays.
    for (const char* name : {"transfer-pin.db", "transfer-pin-0000000000000001.db", "transfer-pin-7.db"})
        writeAll(source_path + "/consensus/" + name, std::vector<std::uint8_t>(5, 1));
    writeAll(source_path + "/consensus/transfer-pin-notes.txt", std::vector<std::uint8_t>(5, 1));
    source = openAt(source_path);
    ASSERT_TRUE(source);
    EXPECT_EQ(pinFiles(source_path), std::vector<std::string>{"transfer-pin-notes.txt"});
    fs::remove(source_path + "/consensus/transfer-pin-notes.txt");

    write(*source, "insert into t values (2)");
    Node::TransferPin again;
    ASSERT_TRUE(source->pinTransferImage(again).ok());
    EXPECT_EQ(readAll(pinPath(source_path, again)), readAll(source_path + "/current.db"));
    again.close();
    EXPECT_TRUE(pinFiles(source_path).empty());
}

// A pin ends itself: one that goes out of scope open deletes its file and
// leaves the node nothing to follow, and one that outlives its node was
// ended by the node's close.
TEST_F(TransferTest, APinEndsWhenItIsDestroyedOrItsNodeCloses) {
    auto source = openAt(source_path);
    ASSERT_TRUE(source);
    {
        Node::TransferPin copying;
        ASSERT_TRUE(source->beginTransferPin(copying).ok());
        EXPECT_TRUE(source->pinCopying());
        EXPECT_EQ(pinFiles(source_path).size(), 1u);
    }
    EXPECT_FALSE(source->pinCopying());
    EXPECT_TRUE(source->transfer_pins.empty());
    EXPECT_TRUE(pinFiles(source_path).empty());
    write(*source, "insert into t values (5)");

    Node::TransferPin outlived;
    ASSERT_TRUE(source->beginTransferPin(outlived).ok());
    source.reset();
    EXPECT_EQ(outlived.node, nullptr);
    EXPECT_TRUE(pinFiles(source_path).empty());
}

TEST_F(TransferTest, InstallTakesTheImageAndSurvivesAReopen) {
    {
        auto target = openAt(target_path);
        ASSERT_TRUE(target);
        ASSERT_TRUE(target->installTransferredState(image).ok());
        EXPECT_GE(target->applied_slot, image.anchor_slot);
        EXPECT_EQ(target->durable_state_slot, image.anchor_slot);
        EXPECT_EQ(target->last_chain, image.last_chain);
        EXPECT_EQ(target->historyHashAt(image.anchor_slot), image.history_hash);
        EXPECT_EQ(rows(*target), 40);
        EXPECT_FALSE(fs::exists(target_path + "/.transfer-install.db"));
        EXPECT_FALSE(fs::exists(target_path + "/.transfer-install.anchor"));
        write(*target, "insert into t values (3)");
    }
    auto target = openAt(target_path);
    ASSERT_TRUE(target);
    EXPECT_EQ(rows(*target), 41);
    expectTransferIntact(*target);
}

// A member that took a transferred image holds, below the anchor, its own
// older history (or nothing), never the history the image came from: a
// rebuild from the anchor (a resync, a reopen) gives the database it
// served, and a rebuild from genesis is refused rather than served as the
// older history.
TEST_F(TransferTest, RebuildAfterAnInstallIsTheServedImageOrRefused) {
    Hash served{};
    {
        auto target = openAt(target_path);
        ASSERT_TRUE(target);
        ASSERT_TRUE(target->installTransferredState(image).ok());
        write(*target, "insert into t values (3)");
        auto hash = target->contentHash();
        ASSERT_TRUE(hash.ok()) << errorName(hash.error());
        served = hash.value();
        ASSERT_TRUE(target->resyncImage().ok());
        EXPECT_EQ(rows(*target), 41);
        EXPECT_EQ(target->contentHash().value(), served);
    }
    auto target = openAt(target_path);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->contentHash().value(), served);
    // A lone voter opens its image at once; the rebuild replaces the file.
    target->closeLiveDatabase();
    auto rebuilt = target->discardImageAndRematerialize();
    ASSERT_FALSE(rebuilt.ok()) << "rebuilt " << rows(*target) << " rows from the older history";
    EXPECT_EQ(rebuilt.error(), Error::StateUnavailable);
}

// A member that took a transferred image journaled nothing between its own
// older history and the anchor: a learner's feed asked for a slot there
// goes on just above the anchor, before and after a reopen, instead of
// ending on that slot for good.
TEST_F(TransferTest, LearnerFeedBelowTheInstalledAnchorGoesOnAboveIt) {
    std::uint64_t applied = 0;
    auto fedFrom = [](Node& n, std::uint64_t first) {
        std::vector<std::uint64_t> slots;
        auto collect = [](void* p, std::uint64_t slot, const types::Entry&) -> Status {
            static_cast<std::vector<std::uint64_t>*>(p)->push_back(slot);
            return okStatus();
        };
        EXPECT_TRUE(n.chosenEntries(first, Node::max_feed_slots, &slots, collect).ok());
        return slots;
    };
    std::vector<std::uint64_t> want;
    {
        auto target = openAt(target_path);
        ASSERT_TRUE(target);
        ASSERT_TRUE(target->installTransferredState(image).ok());
        write(*target, "insert into t values (3)");
        write(*target, "insert into t values (4)");
        applied = target->applied_slot;
        ASSERT_GE(applied, image.anchor_slot + 2);
        for (std::uint64_t s = image.anchor_slot + 1; s <= applied; s++)
            want.push_back(s);
        EXPECT_EQ(fedFrom(*target, old_applied + 1), want);
        EXPECT_EQ(fedFrom(*target, image.anchor_slot), want);
    }
    auto target = openAt(target_path);
    ASSERT_TRUE(target);
    ASSERT_EQ(target->applied_slot, applied);
    EXPECT_EQ(fedFrom(*target, old_applied + 1), want);
}

// Every refusal, in the order they are checked, leaves the old image and
// the staging file as they were.
TEST_F(TransferTest, RefusalsComeInOrderAndChangeNothing) {
    struct Case {
        const char* name;
        void (*breakIt)(Node& n, Node::TransferredImage& image);
        Error expected;
    };
    const Case cases[] = {
        {"storage failed",
         [](Node& n, Node::TransferredImage& i) {
             n.fatal_storage_error = true;
             n.capabilities.materializes = false;
             i.configuration_id++;
         },
         Error::StorageFailed},
        {"role does not materialize",
         [](Node& n, Node::TransferredImage& i) {
             n.capabilities.materializes = false;
             i.configuration_id++;
         },
         Error::RoleCannotWrite},
        {"another configuration",
         [](Node& n, Node::TransferredImage& i) {
             i.configuration_id++;
             i.anchor_slot = n.applied_slot;
         },
         Error::ConfigurationMismatch},
        {"anchor at the applied slot",
         [](Node& n, Node::TransferredImage& i) {
             i.anchor_slot = n.applied_slot;
             n.live_transaction = true;
         },
         Error::StaleTransfer},
        {"open transaction",
         [](Node& n, Node::TransferredImage& i) {
             n.live_transaction = true;
             i.image_sha256[0] ^= 1;
         },
         Error::TransactionOpen},
        {"digest differs", [](Node&, Node::TransferredImage& i) { i.image_sha256[0] ^= 1; },
         Error::TransferDigestMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = openAt(target_path);
        ASSERT_TRUE(target);
        const auto before = readAll(target_path + "/current.db");
        Node::TransferredImage broken = image;
        c.breakIt(*target, broken);
        auto installed = target->installTransferredState(broken);
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error(), c.expected);
        target->fatal_storage_error = false;
        target->live_transaction = false;
        target->capabilities.materializes = true;
        EXPECT_EQ(target->applied_slot, old_applied);
        EXPECT_EQ(readAll(target_path + "/current.db"), before);
        EXPECT_EQ(readAll(target_path + "/.transfer-install.db"), pinned);
        EXPECT_EQ(rows(*target), 3);
    }
}

// A crash at each point of an install reopens on the whole old image or the
// whole new one, never on a mixture, and the image passes the check.
TEST_F(TransferTest, CrashAtEveryInstallPointReopensWhole) {
    struct Case {
        const char* point;
        bool installed;
    };
    const Case cases[] = {{"before_transfer_install", false},
                          {"after_transfer_install", true},
                          {"after_transfer_anchor", true},
                          {"after_transfer_resume", true}};
    const std::string saved = scratch.pathOf("saved");
    fs::copy(target_path, saved, fs::copy_options::recursive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        fs::remove_all(target_path);
        fs::copy(saved, target_path, fs::copy_options::recursive);
        auto outcome = support::runChild([&] {
            ::setenv("QUEND_FAILPOINT", c.point, 1);
            auto n = Node::open(scratch.rt, optionsAt(target_path));
            if (!n.ok()) std::_Exit(2);
            (void)n.value()->installTransferredState(image);
            std::_Exit(1);
        });
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 137) << outcome.stderr_text;

        auto target = openAt(target_path);
        ASSERT_TRUE(target);
        EXPECT_EQ(rows(*target), c.installed ? 40 : 3);
        if (c.installed) EXPECT_GE(target->applied_slot, image.anchor_slot);
        EXPECT_FALSE(fs::exists(target_path + "/.transfer-install.anchor"));
        expectTransferIntact(*target);
    }
}

TEST_F(TransferTest, CrashWhilePinningLeavesTheSourceWhole) {
    for (const char* point : {"during_transfer_pin", "after_transfer_pin"}) {
        SCOPED_TRACE(point);
        auto outcome = support::runChild([&] {
            ::setenv("QUEND_FAILPOINT", point, 1);
            auto n = Node::open(scratch.rt, optionsAt(source_path));
            if (!n.ok()) std::_Exit(2);
            Node::TransferPin pin;
            (void)n.value()->pinTransferImage(pin);
            std::_Exit(1);
        });
        EXPECT_EQ(outcome.status, 137) << outcome.stderr_text;
        auto source = openAt(source_path);
        ASSERT_TRUE(source);
        EXPECT_EQ(rows(*source), 40);
        expectTransferIntact(*source);
        Node::TransferPin pin;
        ASSERT_TRUE(source->pinTransferImage(pin).ok());
        EXPECT_EQ(pin.image_sha256, image.image_sha256);
        pin.close();
    }
}

TEST_F(TransferTest, HistoryHashesOfRecentSlotsTheAnchorAndTheTrim) {
    auto source = openAt(source_path);
    ASSERT_TRUE(source);
    const std::uint64_t anchor = source->durable_state_slot;
    for (int i = 0; i < 70; i++)
        write(*source, "insert into t values (4)");
    const std::uint64_t applied = source->applied_slot;
    EXPECT_EQ(source->historyHashAt(applied), source->history_hash);
    EXPECT_TRUE(source->historyHashAt(applied - 63).has_value());
    // Out of the ring: known only as the anchor's or the trim's.
    ASSERT_GT(applied - anchor, 64u);
    EXPECT_EQ(source->historyHashAt(anchor), image.history_hash);
    EXPECT_FALSE(source->historyHashAt(applied - 64).has_value() && applied - 64 != anchor &&
                 applied - 64 != source->trim_state.through_slot);
    EXPECT_FALSE(source->historyHashAt(applied + 1).has_value());
    EXPECT_FALSE(source->historyHashAt(0).has_value());
    if (source->trim_state.through_slot != 0)
        EXPECT_EQ(source->historyHashAt(source->trim_state.through_slot), source->trim_state.history_hash);
}

// A member joining configuration 2 as node 4, whose JOIN names the registry
// below by its digest.
class FetchedRegistryTest : public NodeTest {
  protected:
    std::string joiner_path = scratch.pathOf("joiner");

    OpenOptions joinerOptions() const {
        OpenOptions o;
        o.directory = joiner_path;
        o.node_id = 4;
        o.members = {1, 2, 4};
        return o;
    }

    static registry::NodeRecord record(std::uint32_t id, std::string_view endpoint) {
        auto r = registry::NodeRecord::init(id, roles::Role::data_voter, endpoint);
        EXPECT_TRUE(r.ok());
        return r.value();
    }

    static std::vector<std::uint8_t> blobFileOf(const registry::Decided& r) {
        auto blob = r.encode();
        std::vector<std::uint8_t> file(blob.slice().begin(), blob.slice().end());
        const auto sum = digest::sha256(blob.slice());
        file.insert(file.end(), sum.begin(), sum.end());
        return file;
    }

    registry::Decided registryFor(U128 database, std::uint64_t configuration) {
        const registry::NodeRecord nodes[] = {record(1, "127.0.0.1:7001"), record(2, "127.0.0.1:7002"),
                                              record(4, "127.0.0.1:7004")};
        auto r = registry::Decided::bootstrapAt(database, configuration, nodes);
        EXPECT_TRUE(r.ok());
        return r.value();
    }

    void SetUp() override { freshJoiner(); }

    void freshJoiner() {
        fetched = registryFor(shared_id, 2);
        fs::remove_all(joiner_path);
        fs::create_directories(joiner_path);
        const auto digest = fetched.digest();
        std::string hex;
        for (auto b : digest) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        std::ofstream(joiner_path + "/JOIN")
            << "format=1\ndatabase_id=7a11\nconfiguration_id=2\nregistry_digest=" << hex << "\n";
    }

    std::unique_ptr<Node> openJoiner() {
        auto n = Node::open(scratch.rt, joinerOptions());
        EXPECT_TRUE(n.ok()) << errorName(n.error());
        return n.ok() ? std::move(n).value() : nullptr;
    }

    registry::Decided fetched;
};

TEST_F(FetchedRegistryTest, OnlyTheDescriptorsRegistryIsInstalled) {
    auto joiner = openJoiner();
    ASSERT_TRUE(joiner);
    std::vector<std::uint8_t> bad_trailer = blobFileOf(fetched);
    bad_trailer.back() ^= 1;
    std::vector<std::uint8_t> short_file(32, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
    } cases[] = {
        {"trailer is not the blob's digest", bad_trailer},
        {"only a trailer", short_file},
        {"another database", blobFileOf(registryFor(shared_id + 1, 2))},
        {"another configuration", blobFileOf(registryFor(shared_id, 3))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = joiner->installFetchedRegistry(c.file);
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error(), Error::RegistryMismatch);
        EXPECT_EQ(joiner->identity.configuration_id, 1u);
        EXPECT_FALSE(fs::exists(joiner_path + "/REGISTRY"));
    }
    ASSERT_TRUE(joiner->installFetchedRegistry(blobFileOf(fetched)).ok());
    EXPECT_EQ(joiner->identity.configuration_id, 2u);
    ASSERT_TRUE(joiner->decided_registry);
    EXPECT_EQ(joiner->decided_registry->digest(), fetched.digest());
    EXPECT_EQ(readAll(joiner_path + "/registries/0000000000000002"), blobFileOf(fetched));
    EXPECT_TRUE(joiner->join_campaign_hold);
    joiner.reset();
    auto reopened = openJoiner();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->identity.configuration_id, 2u);
}

// A crash between the blob and the identity leaves a directory that opens
// and takes the same blob again.
TEST_F(FetchedRegistryTest, CrashAtEitherPointIsFetchedAgain) {
    for (const char* point : {"after_registry_blob", "after_registry_pointer"}) {
        SCOPED_TRACE(point);
        freshJoiner();
        auto outcome = support::runChild([&] {
            ::setenv("QUEND_FAILPOINT", point, 1);
            auto n = Node::open(scratch.rt, joinerOptions());
            if (!n.ok()) std::_Exit(2);
            (void)n.value()->installFetchedRegistry(blobFileOf(fetched));
            std::_Exit(1);
        });
        EXPECT_EQ(outcome.status, 137) << outcome.stderr_text;
        auto joiner = openJoiner();
        ASSERT_TRUE(joiner);
        EXPECT_EQ(joiner->identity.configuration_id, 1u);
        ASSERT_TRUE(joiner->installFetchedRegistry(blobFileOf(fetched)).ok());
        EXPECT_EQ(joiner->identity.configuration_id, 2u);
    }
}

} // namespace
} // namespace quend::node::testing
