/*
 * Exercises the enrollment token store. It checks the fixed 70-byte Record encoding against
 * hand-built bytes, the secret hash and the pending and used file names derived from it, and
 * issueTokenAt and consumeTokenAt in a scratch directory. Store holds a fresh directory and
 * io::Runtime for each test. Failures are injected through the runtime's fault hook, four threads
 * race one consume, and a crash model replays every prefix of an issue followed by a consume.
 */
#include "server/enrollment.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "codec/domain_tags.h"
#include "support/byte_builder.h"
#include "support/crash_model.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::enrollment {
namespace {

using support::ScratchDir;

// A fixed clock, so expiry arithmetic is exact: a 600-second token expires at 1'700'000'600.
constexpr std::uint64_t now = 1'700'000'000;
// Both 64-bit halves are non-zero and every byte is distinct, so a swapped half or a byte-order
// mistake in the encoding shows up.
constexpr U128 database_id = (U128(0x0102030405060708) << 64) | 0x090a0b0c0d0e0f10;

// Returns an empty list when the directory cannot be opened, so "nothing was created" holds
// whether or not the token directory exists.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The 07777 mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
    // bits for comparison with literal modes.
    return st.st_mode & 07777;
}

// The std::string is built from the name's characters up to the first NUL.
std::string nameText(const TokenName& name) { return std::string(name.data()); }

// The record built byte by byte from its offsets.
std::vector<std::uint8_t> goldenRecord() {
    // The magic "QDER" is followed by version 1 as a little-endian 16-bit value.
    std::vector<std::uint8_t> b = {'Q', 'D', 'E', 'R', 1, 0};
    for (std::uint8_t x : {4, 0, 0, 0})
        b.push_back(x); // node_id 4
    for (std::uint8_t x : {1, 0, 0, 0})
        b.push_back(x); // issuer 1
    for (int i = 0; i < 16; i++)
        b.push_back(std::uint8_t(database_id >> (8 * i)));
    for (int i = 0; i < 8; i++)
        b.push_back(std::uint8_t((now + 600) >> (8 * i)));
    for (int i = 0; i < 32; i++)
        b.push_back(std::uint8_t(0xa0 + i));
    return b;
}

Record goldenFields() {
    Record r;
    r.node_id = 4;
    r.issuer_node_id = 1;
    r.database_id = database_id;
    r.expires_unix_seconds = now + 600;
    for (int i = 0; i < 32; i++)
        r.secret_hash[i] = std::uint8_t(0xa0 + i);
    return r;
}

TEST(EnrollmentRecord, GoldenBytesBothWays) {
    const auto golden = goldenRecord();
    // Pins record_size at the 70 bytes built above.
    ASSERT_EQ(golden.size(), record_size);
    const auto encoded = goldenFields().encode();
    EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), golden);
    auto decoded = Record::decode(golden);
    ASSERT_TRUE(decoded.ok());
    // Re-encoding the decoded record must reproduce the same bytes.
    EXPECT_EQ(decoded->encode(), encoded);

    struct Case {
        const char* what;
        std::size_t offset; // the byte changed, or the new length
        bool resize;
    };
    const Case cases[] = {
        {"69 bytes", 69, true},  {"71 bytes", 71, true},          {"magic", 3, false},
        {"version 2", 4, false}, {"version high byte", 5, false},
    };
    for (const auto& c : cases) {
        auto bytes = golden;
        if (c.resize)
            bytes.resize(c.offset, 0);
        else
            bytes[c.offset] ^= 0x02;
        auto r = Record::decode(bytes);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), Error::InvalidToken) << c.what;
    }
    // Each number zero in turn.
    for (auto [offset, width] : {std::pair{6, 4}, {10, 4}, {14, 16}, {30, 8}}) {
        auto bytes = golden;
        std::fill_n(bytes.begin() + offset, width, 0);
        auto r = Record::decode(bytes);
        ASSERT_FALSE(r.ok()) << offset;
        EXPECT_EQ(r.error(), Error::InvalidToken) << offset;
    }
}

TEST(EnrollmentRecord, SecretHashAndNames) {
    Secret token{};
    for (int i = 0; i < 32; i++)
        token[i] = std::uint8_t(i);
    std::vector<std::uint8_t> input(domain_tags::enrollment_secret.begin(),
                                    domain_tags::enrollment_secret.end());
    // The hash input is the 29-byte domain tag followed by the 32 token bytes, 61 bytes in all.
    EXPECT_EQ(input.size(), 29u);
    input.insert(input.end(), token.begin(), token.end());
    const digest::Digest hash = secretHash(token);
    EXPECT_EQ(hash, digest::sha256(input));
    const std::string hex = support::hexOf(hash);
    // The file name is the hex of the hash with a suffix for the state, so pending and used differ
    // only after the dot.
    EXPECT_EQ(nameText(tokenName(hash, TokenState::pending)), hex + ".pending");
    EXPECT_EQ(nameText(tokenName(hash, TokenState::used)), hex + ".used");
}

struct Store : ::testing::Test {
    ScratchDir dir;
    io::Runtime rt;
    std::string tokens() const { return dir.path() + "/enrollment-tokens"; }

    // On failure it records the error and hands back a default IssuedToken, so the test goes on
    // and reports any later mismatch too.
    IssuedToken issue(std::uint32_t node = 4, std::uint64_t ttl = 600, std::uint64_t at = now) {
        auto t = issueTokenAt(rt, dir.path(), node, 1, database_id, ttl, at);
        EXPECT_TRUE(t.ok()) << errorName(t.error());
        return t.ok() ? std::move(t.value()) : IssuedToken{};
    }
    // The path is recomputed from the secret alone, the same way a consumer finds the file.
    std::string pendingPath(const IssuedToken& t) const {
        return tokens() + "/" + nameText(tokenName(secretHash(t.secret), TokenState::pending));
    }
    std::string usedPath(const IssuedToken& t) const {
        return tokens() + "/" + nameText(tokenName(secretHash(t.secret), TokenState::used));
    }
};

// The file holds the record of the issued token and never the token; the
// directory is owner-only again after each issue, whatever it was.
TEST_F(Store, IssueWritesTheRecordOwnerOnly) {
    // The directory is created group- and world-readable first, so the test shows that issue
    // narrows an existing directory to 0700.
    ASSERT_EQ(::mkdir(tokens().c_str(), 0755), 0);
    IssuedToken t = issue(4, 600);
    EXPECT_EQ(t.expires_unix_seconds, now + 600);
    EXPECT_EQ(modeOf(tokens()), 0700u);
    EXPECT_EQ(modeOf(pendingPath(t)), 0600u);
    EXPECT_EQ(entries(tokens()).size(), 1u);

    Record expected;
    expected.node_id = 4;
    expected.issuer_node_id = 1;
    expected.database_id = database_id;
    expected.expires_unix_seconds = now + 600;
    expected.secret_hash = secretHash(t.secret);
    const auto bytes = expected.encode();
    // The file holds exactly the encoded record, with secret_hash taken over the returned secret.
    EXPECT_EQ(support::readFile<std::string>(pendingPath(t)), std::string(bytes.begin(), bytes.end()));
    // The raw 32 secret bytes must not appear anywhere in the file.
    EXPECT_EQ(
        support::readFile<std::string>(pendingPath(t)).find(std::string(t.secret.begin(), t.secret.end())),
        std::string::npos);

    // After the mode is widened to 0777, a second issue must narrow it again.
    ASSERT_EQ(::chmod(tokens().c_str(), 0777), 0);
    IssuedToken second = issue(4, 600);
    EXPECT_EQ(modeOf(tokens()), 0700u);
    // Each issue draws a fresh secret.
    EXPECT_NE(second.secret, t.secret);
}

TEST_F(Store, IssueRefusesWhatCannotBeBound) {
    struct Case {
        const char* what;
        std::uint32_t node, issuer;
        U128 db;
        std::uint64_t at, ttl;
    };
    const Case cases[] = {
        {"node 0", 0, 1, database_id, now, 600},
        {"issuer 0", 4, 0, database_id, now, 600},
        {"database 0", 4, 1, 0, now, 600},
        {"clock 0", 4, 1, database_id, 0, 600},
        {"expiry past 64 bits", 4, 1, database_id, UINT64_MAX - 10, 600},
    };
    for (const auto& c : cases) {
        auto t = issueTokenAt(rt, dir.path(), c.node, c.issuer, c.db, c.ttl, c.at);
        ASSERT_FALSE(t.ok()) << c.what;
        EXPECT_EQ(t.error(), Error::InvalidToken) << c.what;
    }
    // No case may create a file. entries() also returns empty if the directory was never made.
    EXPECT_TRUE(entries(tokens()).empty());
}

// Failures after the temporary file exists leave nothing of it behind: a
// failed write, a failed sync, and a rename that finds the name taken
// (InvalidToken) or fails otherwise.
TEST_F(Store, FailedIssueLeavesNoTemporaryFile) {
    struct Case {
        const char* what;
        io::FileOp op;
        int err;
        Error expected;
    };
    // EIO on write or sync maps to InputOutput, EEXIST on rename to InvalidToken, and ENOSPC to
    // NoSpaceLeft.
    const Case cases[] = {
        {"write", io::FileOp::write, EIO, Error::InputOutput},
        {"sync", io::FileOp::sync, EIO, Error::InputOutput},
        {"rename onto an existing name", io::FileOp::rename, EEXIST, Error::InvalidToken},
        {"rename", io::FileOp::rename, ENOSPC, Error::NoSpaceLeft},
    };
    for (const auto& c : cases) {
        struct Fault {
            io::FileOp op;
            int err;
            bool fired = false;
        } fault{c.op, c.err};
        // The hook injects the error once, on the first call of the chosen op before it completes.
        // It returns an empty decision for every other call and for every later call.
        rt.setFaultHook({&fault, [](void* ctx, const io::FileOpCall& call) {
                             auto* f = static_cast<Fault*>(ctx);
                             if (call.done || call.op != f->op || f->fired) return io::FaultDecision{};
                             f->fired = true;
                             return io::FaultDecision{f->err};
                         }});
        auto t = issueTokenAt(rt, dir.path(), 4, 1, database_id, 600, now);
        // Cleared right after the call, so only this issue runs with the injected fault.
        rt.setFaultHook({});
        ASSERT_FALSE(t.ok()) << c.what;
        EXPECT_EQ(t.error(), c.expected) << c.what;
        // Neither a temporary file nor a pending file may remain.
        EXPECT_TRUE(entries(tokens()).empty()) << c.what;
    }
}

// The checks in their order; a refused or expired pending file stays.
TEST_F(Store, ConsumeChecksInOrder) {
    Secret unknown{};
    unknown.fill(7);
    {
        // Before any issue there is no token directory, and an unknown secret is InvalidToken
        // rather than an I/O error.
        auto none = consumeTokenAt(rt, dir.path(), unknown, 4, 1, database_id, now);
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error(), Error::InvalidToken) << "no token directory";
    }
    IssuedToken t = issue(4, 600);
    struct Case {
        const char* what;
        bool own_token;
        std::uint32_t node, own;
        U128 db;
        std::uint64_t at;
        Error expected;
    };
    // The order of checks: an unknown secret is InvalidToken. Then identity (node, issuer,
    // database) is checked before expiry, so node 5 at the expiry second is still a mismatch.
    // Expiry is inclusive: at now + 600 the token is expired, and clock 0 also counts as expired.
    const Case cases[] = {
        {"another token", false, 4, 1, database_id, now, Error::InvalidToken},
        {"another node", true, 5, 1, database_id, now, Error::TokenIdentityMismatch},
        {"another issuer", true, 4, 2, database_id, now, Error::TokenIdentityMismatch},
        {"another database", true, 4, 1, database_id + 1, now, Error::TokenIdentityMismatch},
        {"identity before expiry", true, 5, 1, database_id, now + 600, Error::TokenIdentityMismatch},
        {"at the expiry", true, 4, 1, database_id, now + 600, Error::TokenExpired},
        {"past the expiry", true, 4, 1, database_id, now + 601, Error::TokenExpired},
        {"clock 0", true, 4, 1, database_id, 0, Error::TokenExpired},
    };
    for (const auto& c : cases) {
        auto r = consumeTokenAt(rt, dir.path(), c.own_token ? t.secret : unknown, c.node, c.own, c.db, c.at);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.expected) << c.what;
        // Every refusal leaves the pending file in place, so a later valid consume can still
        // succeed.
        EXPECT_TRUE(support::fileExists(pendingPath(t))) << c.what;
    }

    // now + 599 is the last second that is accepted.
    ASSERT_TRUE(consumeTokenAt(rt, dir.path(), t.secret, 4, 1, database_id, now + 599).ok());
    EXPECT_FALSE(support::fileExists(pendingPath(t)));
    EXPECT_TRUE(support::fileExists(usedPath(t)));
    // After a successful consume the file sits under the used name, and a retry at a valid time
    // gets TokenUsed.
    auto again = consumeTokenAt(rt, dir.path(), t.secret, 4, 1, database_id, now);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), Error::TokenUsed);

    // A damaged pending file is no token.
    IssuedToken damaged = issue(4, 600);
    // A 4-byte pending file fails to decode as a 70-byte record, so consuming it gives
    // InvalidToken.
    support::writeFile(pendingPath(damaged), "QDER");
    auto r = consumeTokenAt(rt, dir.path(), damaged.secret, 4, 1, database_id, now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::InvalidToken);
}

// Many consumers of one token: exactly one wins, the others see it used.
TEST_F(Store, RacingConsumersUseATokenOnce) {
    // Twenty rounds give the four threads more chances to interleave differently.
    for (int run = 0; run < 20; run++) {
        IssuedToken t = issue(4, 600);
        std::atomic<int> won{0}, used{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; i++)
            threads.emplace_back([&] {
                // Each thread has its own Runtime, so only the token directory is shared.
                io::Runtime own;
                auto r = consumeTokenAt(own, dir.path(), t.secret, 4, 1, database_id, now);
                if (r.ok())
                    won++;
                else if (r.error() == Error::TokenUsed)
                    used++;
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(won.load(), 1) << run;
        // One winner and exactly three TokenUsed losers: no loser may see any other error.
        EXPECT_EQ(used.load(), 3) << run;
    }
}

// A power cut at any point of an issue leaves no token, or the whole
// record under its pending name, and once issue returned, always the
// latter; the same for consuming and the used name. Without the fsync of
// the token directory a returned token could vanish.
TEST(EnrollmentCrash, PowerCutKeepsWhatWasReturned) {
    support::CrashDir crash;
    const std::string data = crash.pathOf("data");
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    support::CrashModel model(crash.rt, data);
    auto issued = issueTokenAt(crash.rt, data, 4, 1, database_id, 600, now);
    ASSERT_TRUE(issued.ok());
    // The operation count once issue returned. Every crash point from here on must keep the token.
    const std::size_t issued_at = model.opCount();
    ASSERT_TRUE(consumeTokenAt(crash.rt, data, issued->secret, 4, 1, database_id, now).ok());
    const std::size_t consumed_at = model.opCount();
    const digest::Digest hash = secretHash(issued->secret);
    const std::string pending = nameText(tokenName(hash, TokenState::pending));
    const std::string used = nameText(tokenName(hash, TokenState::used));
    Record record;
    record.node_id = 4;
    record.issuer_node_id = 1;
    record.database_id = database_id;
    record.expires_unix_seconds = now + 600;
    record.secret_hash = hash;
    const auto bytes = record.encode();
    const std::string whole(bytes.begin(), bytes.end());

    support::CaseWatch watch("PowerCutKeepsWhatWasReturned");
    const std::uint64_t seeds = support::crashSeeds(4);
    // Each crash point k from 0 through the end of the consume is materialized once per seed into
    // a fresh directory.
    for (std::size_t k = 0; k <= consumed_at; k++) {
        for (std::uint64_t seed = 0; seed < seeds; seed++) {
            SCOPED_TRACE(::testing::Message() << "crash after " << k << " seed " << seed);
            watch.at(seed);
            support::CrashDir after;
            const std::string dir = after.pathOf("data");
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
            model.materialize(k, seed, dir);
            const std::string tokens = dir + "/enrollment-tokens/";
            const bool has_pending = support::fileExists(tokens + pending);
            const bool has_used = support::fileExists(tokens + used);
            // Between the two returns a crash may land before or after the rename, so either name
            // may be the one present.
            if (k >= issued_at && k < consumed_at) {
                EXPECT_TRUE(has_pending || has_used);
            }
            // Once consume returned, only the used name may exist.
            if (k >= consumed_at) {
                EXPECT_TRUE(has_used && !has_pending);
            }
            // A name never holds less than the whole record.
            for (const std::string& name : {pending, used}) {
                if (support::fileExists(tokens + name)) {
                    EXPECT_EQ(support::readFile<std::string>(tokens + name), whole) << name;
                }
            }
        }
    }
}

TEST(EnrollmentSecret, IssuedTokenWipesOnMove) {
    IssuedToken a;
    a.secret.fill(0x5a);
    IssuedToken b(std::move(a));
    // A moved-from token compares equal to a value-initialized Secret, in both move construction
    // and move assignment.
    EXPECT_EQ(a.secret, Secret{});
    EXPECT_EQ(b.secret[0], 0x5a);
    IssuedToken c;
    c = std::move(b);
    EXPECT_EQ(b.secret, Secret{});
    EXPECT_EQ(c.secret[31], 0x5a);
}

} // namespace
} // namespace quend::enrollment
