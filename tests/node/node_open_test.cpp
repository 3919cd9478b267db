// Opening, closing and reopening a data directory, and the refusals of open.
#include <sys/stat.h>

#include "node_fixture.h"
#include "support/files.h"

namespace quend::node::testing {
namespace {

using support::readFile;
using support::writeFile;

// Tests that open a node's data directory, close it and reopen it, and check the errors open gives
// when it refuses. The happy paths bootstrap a fresh directory, write rows through each exec entry
// point, and find them again after a reopen. Other tests fix the identity file's text and the
// directory's 0700 mode. Table-driven cases plant a file in a valid directory, or pass bad member
// and role options, and expect one specific Error. Further tests cover manifestValue parsing,
// durableDeleteFile, the sweep of crash-left scratch files on open, and the search feature version
// check.
TEST_F(NodeTest, FreshDirectoryBootstrapsWritesAndReopensWithEveryRow) {
    // Declared outside the block so the id survives the first node, which is destroyed at the
    // closing brace before the reopen compares against it.
    U128 database_id = 0;
    {
        auto n = openLocal();
        ASSERT_TRUE(n);
        EXPECT_TRUE(n->db_open);
        EXPECT_EQ(n->identity.configuration_id, 1u);
        EXPECT_EQ(n->member_count, 1);
        EXPECT_TRUE(n->single);
        // In LIKE each underscore matches any one character, so this counts names with any two
        // characters before quend; two such objects exist right after bootstrap.
        EXPECT_EQ(liveScalar(*n, "select count(*) from sqlite_master where name like '__quend%'"), 2);
        EXPECT_EQ(n->metaInt("write_seq").value(), 0);
        EXPECT_EQ(n->metaInt("session_counter").value(), 0);
        EXPECT_GT(n->last_data_slot, 0u); // the bootstrap was a replicated batch
        database_id = n->identity.database_id;

        // Two plain statements, then single-row, batch and returning prepared inserts, so each
        // write path is covered before the reopen.
        write(*n, "create table t(a integer primary key, b text)");
        write(*n, "insert into t(b) values ('x'), ('y')");
        const prepared::Value v[] = {prepared::Value::ofText("z")};
        ASSERT_TRUE(n->execPrepared({"insert into t(b) values (?1)", v}).ok());
        std::vector<std::vector<prepared::Value>> rows = {{prepared::Value::ofText("p")},
                                                          {prepared::Value::ofText("q")}};
        auto batch = n->execPreparedBatch("insert into t(b) values (?1)", rows);
        ASSERT_TRUE(batch.ok());
        EXPECT_EQ(batch.value().changes, 2);
        WriteCapture capture;
        auto returning = n->execPreparedResult({"insert into t(b) values ('r') returning a, b", {}}, capture);
        ASSERT_TRUE(returning.ok());
        ASSERT_TRUE(capture.returning);
        EXPECT_EQ(capture.returning->rows.size(), 1u);
        // Rowids follow the insert order: x=1, y=2, z=3, p=4, q=5, so the returning insert of r
        // gets 6.
        EXPECT_EQ(capture.last_insert_rowid, 6);
        // The returned slot already equals applied_slot, so the write is applied locally by the
        // time execPreparedResult returns.
        EXPECT_EQ(n->applied_slot, returning.value().slot);
    }
    auto n = openLocal();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->identity.database_id, database_id);
    // On an existing directory the schema step is expected to report replayed.
    EXPECT_TRUE(n->bootstrapSchemaIfMissing().value().replayed);
    // Six rows in all (2 + 1 + 2 + 1) survived the close and reopen.
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 6);
}

TEST_F(NodeTest, SecondOpenIsLockedOutAndLeavesTheFirstAlone) {
    auto first = openLocal();
    ASSERT_TRUE(first);
    // Node::open is called directly rather than through openLocal so the refusal's error code can
    // be checked while first is still open.
    auto second = Node::open(scratch.rt, localOptions());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), Error::NodeLocked);
    // The refused open must not disturb the holder: first can still write.
    write(*first, "create table t(a)");
}

TEST_F(NodeTest, IdentityTextAndDirectoryMode) {
    OpenOptions o = localOptions();
    // The high 64 bits are 0x0102 and the low 64 bits 0xabc; the identity file writes them as 32
    // zero-padded hex digits.
    o.database_id = (U128(0x0102) << 64) | 0xabc;
    o.node_id = 7;
    {
        auto n = Node::open(scratch.rt, o);
        ASSERT_TRUE(n.ok()) << errorName(n.error());
    }
    // The whole file is compared, so key order, the lowercase role text and the trailing newline
    // are all fixed.
    EXPECT_EQ(readFile<std::string>(path + "/identity"),
              "format=3\nnode_id=7\ndatabase_id=00000000000001020000000000000abc\nconfiguration_id=1\n"
              "role=data-voter\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are kept; group and other must have no access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NodeTest, ExistingDirectoryIsTightenedTo0700) {
    // The directory is created 0755 beforehand, so open has to tighten an existing directory, not
    // only set the mode when it creates one.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    ASSERT_TRUE(openLocal());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Files planted before open and the error each gives.
TEST_F(NodeTest, RefusedDirectories) {
    // Used whole as a 64-character digest, and via substr(1) as the 63-character one that must be
    // refused.
    const std::string digest64(64, 'a');
    struct Case {
        const char* name;
        const char* file;
        std::string text;
        Error error;
    } cases[] = {
        {"capital role", "identity",
         "format=3\nnode_id=1\ndatabase_id=1\nconfiguration_id=1\nrole=Data-voter\n", Error::CorruptIdentity},
        {"format 2", "identity", "format=2\nnode_id=1\n", Error::UnsupportedIdentityVersion},
        {"no format", "identity", "node_id=1\n", Error::CorruptIdentity},
        {"bad node id", "identity",
         "format=3\nnode_id=x\ndatabase_id=1\nconfiguration_id=1\nrole=data-voter\n", Error::CorruptIdentity},
        {"no role", "identity", "format=3\nnode_id=1\ndatabase_id=1\nconfiguration_id=1\n",
         Error::CorruptIdentity},
        {"other node", "identity",
         "format=3\nnode_id=2\ndatabase_id=1\nconfiguration_id=1\nrole=data-voter\n", Error::NodeIdMismatch},
        {"other role", "identity", "format=3\nnode_id=1\ndatabase_id=1\nconfiguration_id=1\nrole=witness\n",
         Error::NodeRoleMismatch},
        {"legacy CURRENT", "CURRENT", "", Error::UnsupportedLegacyFormat},
        {"legacy log", "paxos-0000000000000001.log", "", Error::UnsupportedLegacyFormat},
        {"join digest 63", "JOIN",
         "format=1\ndatabase_id=1\nconfiguration_id=1\nregistry_digest=" + digest64.substr(1) + "\n",
         Error::CorruptJoinDescriptor},
        {"join format", "JOIN",
         "format=2\ndatabase_id=1\nconfiguration_id=1\nregistry_digest=" + digest64 + "\n",
         Error::CorruptJoinDescriptor},
        {"join other database", "JOIN",
         "format=1\ndatabase_id=2\nconfiguration_id=1\nregistry_digest=" + digest64 + "\n",
         Error::DatabaseMismatch},
        {"trim file garbage", "consensus/TRIM", std::string(193, 'x'), Error::CorruptTrimRecord},
        // Longer than the read limit: refused, not cut and read.
        {"identity past 4096 bytes", "identity",
         "format=3\nnode_id=1\ndatabase_id=1\nconfiguration_id=1\nrole=data-voter\n" +
             std::string(4096, '\n'),
         Error::CorruptIdentity},
        {"join past 512 bytes", "JOIN",
         "format=1\ndatabase_id=2\nconfiguration_id=1\nregistry_digest=" + digest64 + "\n" +
             std::string(512, '\n'),
         Error::CorruptJoinDescriptor},
    };
    // Each case starts from a freshly bootstrapped directory, then overwrites or adds one file and
    // expects open to fail with exactly that case's error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's planted file so the errors do not build on each other.
        std::filesystem::remove_all(path);
        {
            auto n = openLocal(); // a valid directory to plant the file in
            ASSERT_TRUE(n);
        }
        writeFile(path + "/" + c.file, c.text);
        auto n = Node::open(scratch.rt, localOptions());
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error(), c.error) << errorName(n.error());
        // A refused open must not leave its probe file behind.
        EXPECT_FALSE(std::filesystem::exists(path + "/.qd-probe-held"));
    }
}

TEST_F(NodeTest, MembersAndRoles) {
    struct Case {
        const char* name;
        roles::Role role;
        std::vector<std::uint32_t> members;
        Error error;
    } cases[] = {
        {"standby without voters", roles::Role::standby, {}, Error::VotersRequired},
        {"witness without voters", roles::Role::witness, {}, Error::VotersRequired},
        {"voter not listed", roles::Role::data_voter, {2, 3}, Error::RoleMembershipMismatch},
        {"ten members", roles::Role::data_voter, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, Error::TooManyMembers},
        {"gateway", roles::Role::gateway, {1}, Error::RoleHasNoLocalStore},
        {"repeated id", roles::Role::data_voter, {1, 1}, Error::DuplicateNodeId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenOptions o = localOptions();
        // Each case gets its own directory named after it, so no case sees another case's files.
        o.directory = scratch.pathOf(c.name);
        o.role = c.role;
        o.members = c.members;
        auto n = Node::open(scratch.rt, o);
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error(), c.error) << errorName(n.error());
    }
}

TEST(ManifestValue, KeysAndTrimming) {
    // Lines without '=' and blank lines are skipped. The key is the text before the first '=',
    // matched exactly with no trimming, and the value is trimmed.
    const std::string_view text = "a=1\n\nnoequals\n b=2\nb = 3 \r\nc==x\na=9\n";
    // With a repeated key the first line wins: 1, not 9.
    EXPECT_EQ(manifestValue(text, "a"), "1");
    // Only the key "b " (with its trailing space) matches "b = 3 \r", and the value " 3 \r" trims
    // to 3.
    EXPECT_EQ(manifestValue(text, "b "), "3");
    // The line is split at the first '=', so "c==x" yields "=x".
    EXPECT_EQ(manifestValue(text, "c"), "=x");
    // Plain "b" matches neither " b" nor "b ".
    EXPECT_FALSE(manifestValue(text, "b"));
    EXPECT_FALSE(manifestValue(text, "d"));
}

TEST_F(NodeTest, DurableDeleteClearsATombstoneAndAcceptsAMissingFile) {
    std::filesystem::create_directories(path);
    auto d = scratch.rt.openDir(nullptr, path.c_str());
    ASSERT_TRUE(d.ok());
    writeFile(path + "/.QD-DELETED", "old");
    writeFile(path + "/f", "x");
    // A name that does not exist is not an error.
    EXPECT_TRUE(durableDeleteFile(scratch.rt, d.value(), "missing").ok());
    EXPECT_TRUE(durableDeleteFile(scratch.rt, d.value(), "f").ok());
    EXPECT_FALSE(std::filesystem::exists(path + "/f"));
    // After both calls neither the target nor the tombstone planted beforehand remains.
    EXPECT_FALSE(std::filesystem::exists(path + "/.QD-DELETED"));
}

// Scratch copies of the image a crash left (a streamed backup, a scan copy,
// a content hash, a transfer's pin, and the files SQLite made beside them)
// are deleted when the directory is next opened; files that only look
// alike stay.
TEST_F(NodeTest, OpenDeletesTheScratchCopiesACrashLeft) {
    {
        auto n = openLocal();
        ASSERT_TRUE(n);
        write(*n, "create table t(a)");
        write(*n, "insert into t values (1)");
    }
    // Each swept name has a leading dot, a known prefix, a suffix and a .db ending, with or
    // without SQLite's -journal, -wal or -shm; the transfer pin lives under consensus/.
    const char* swept[] = {".remote-backup-1f2e3d.db",
                           ".remote-backup-1f2e3d.db-journal",
                           ".scan-copy-1.db",
                           ".scan-copy-1.db-wal",
                           ".scan-copy-1.db-shm",
                           ".content-hash-1.db",
                           ".content-hash-1.db-journal",
                           "consensus/transfer-pin-0000000000000003.db"};
    // Each kept name lacks the leading dot, the suffix or the ending, and must come through the
    // open byte for byte.
    const char* kept[] = {"remote-backup-1.db", ".scan-copy", "content-hash-1.db", "notes.txt"};
    for (const char* name : swept)
        writeFile(path + "/" + name, "an image's worth of bytes");
    for (const char* name : kept)
        writeFile(path + "/" + name, "kept");
    auto n = openLocal();
    ASSERT_TRUE(n);
    for (const char* name : swept)
        EXPECT_FALSE(std::filesystem::exists(path + "/" + name)) << name;
    for (const char* name : kept)
        EXPECT_EQ(readFile<std::string>(path + "/" + name), "kept") << name;
    // The sweep deletes only scratch copies; the live table still has its row.
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 1);
}

TEST_F(NodeTest, SearchFeatureVersionNewerThanBinaryRefusesOpen) {
    {
        auto n = openLocal();
        ASSERT_TRUE(n);
        // Written at internal scope straight into the meta table, setting a version higher than
        // this build accepts, so the next open must refuse.
        ASSERT_TRUE(
            n->writeTransaction(guard::Scope::internal,
                                "update __quend_meta set value = '2' where key = 'search_feature_version'",
                                std::nullopt)
                .ok());
    }
    auto n = Node::open(scratch.rt, localOptions());
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), Error::SearchFeatureTooNew);
}

TEST_F(NodeTest, ImageWithoutSearchFeatureKeyOpensWithVersionZero) {
    {
        auto n = openLocal();
        ASSERT_TRUE(n);
        // Removing the key entirely simulates an image written before the key existed; open then
        // treats the version as 0 rather than failing.
        ASSERT_TRUE(n->writeTransaction(guard::Scope::internal,
                                        "delete from __quend_meta where key = 'search_feature_version'",
                                        std::nullopt)
                        .ok());
    }
    auto n = openLocal();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->search_feature_version, 0);
}

} // namespace
} // namespace quend::node::testing
