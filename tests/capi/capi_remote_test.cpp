// The remote C functions against scripted fake members over loopback with
// the development key: the open checks and codes, the pool, the exact
// request bytes, the write road (pending writes, refusals, admission), the
// mapping texts, and the faults of shared state: another database behind a
// rotation, concurrent refusals on one handle, writes of unknown outcome,
// and close under a call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capi/capi.h"
#include "capi/cluster_fixture.h"
#include "support/fake_member.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/time_scale.h"
#include "support/wait_for.h"

namespace quend {
namespace {

using support::FakeMember;
using support::FakeMemberOptions;
using support::FakeStep;

// The identity texts fake members report in their status answers; they differ only in their last
// two hex digits, which the open test mirrors by setting byte 15 of expected_database_id to 0xaa
// or 0xbb.
constexpr char id_a[] = "000000000000000000000000000000aa";
constexpr char id_b[] = "000000000000000000000000000000bb";

// Builds the status JSON a fake member sends; with typed false it claims no typed_v1 support,
// which open refuses with code 4, and the exact text is also what quendalog_remote_status_json
// must hand back.
std::string statusOf(const char* id, bool typed = true) {
    return std::string(R"({"ok":true,"node_id":1,"database_id":")") + id + R"(","typed_v1":)" +
           (typed ? "true" : "false") + "}";
}

using support::session_answer;
using support::write_ok;

// Field order is type, integer, real, bytes, length, the order every value literal in this file
// follows.
quendalog_value intValue(std::int64_t n) { return quendalog_value{QUENDALOG_INTEGER, n, 0, nullptr, 0}; }

class RemoteTest : public testing::Test {
  protected:
    // Writes a 40-byte development key (letters a to z, then a to n, from i % 26) to a scratch
    // file with owner-only mode; each fake member gets the same bytes as its secret.
    RemoteTest() {
        for (std::size_t i = 0; i < 40; i++)
            key.push_back(std::uint8_t('a' + i % 26));
        key_path = dir.pathOf("key");
        support::writeFile(key_path, std::span<const std::uint8_t>(key));
        ::chmod(key_path.c_str(), 0600);
    }

    // Every fake member shares the test key and answers status and session with canned texts; id
    // picks the database identity it claims.
    FakeMemberOptions memberOptions(const char* id = id_a) {
        FakeMemberOptions o;
        o.secret = key;
        o.status_answer = statusOf(id);
        o.session_answer = session_answer;
        o.concurrent = true;
        return o;
    }

    // The options hold raw pointers into seed_texts and seed_pointers, so a returned value stays
    // valid only until the next call to options replaces them.
    quendalog_remote_options options(const std::vector<std::string>& seeds) {
        seed_texts = seeds;
        seed_pointers.clear();
        for (const std::string& s : seed_texts)
            seed_pointers.push_back(s.c_str());
        quendalog_remote_options o{};
        o.seeds = seed_pointers.data();
        o.seed_count = seed_pointers.size();
        o.auth_file_path = key_path.c_str();
        // Key-only mode over loopback TCP; the open checks refuse it off loopback, with TLS, or to
        // a Unix socket.
        o.allow_psk_only_loopback = true;
        o.connect_timeout_ms = 2000;
        // Short, so writes retried against a scripted "timeout" give up quickly and become
        // pending.
        o.operation_timeout_ms = 300;
        return o;
    }

    // Uses tweak as given when present, otherwise options for this one member; EXPECT rather than
    // ASSERT, so callers check the returned handle for null themselves.
    quendalog_remote* openOn(const FakeMember& member, quendalog_remote_options* tweak = nullptr) {
        quendalog_remote_options o = tweak ? *tweak : options({member.endpointText()});
        quendalog_remote* r = nullptr;
        EXPECT_EQ(quendalog_remote_open(&o, &r), 0);
        return r;
    }

    support::ScratchDir dir;
    std::vector<std::uint8_t> key;
    std::string key_path;
    std::vector<std::string> seed_texts;
    std::vector<const char*> seed_pointers;
};

// The returned code together with the handle's last error category and text, captured at once so
// one comparison checks all three.
struct Failure {
    int code;
    int category;
    std::string text;
};

// The call whose code is passed runs before this body, so the category and text read here are that
// call's, as long as no other call on the handle runs in between.
Failure failureOf(quendalog_remote* r, int code) {
    return {code, quendalog_remote_last_error_category(r), quendalog_remote_last_error(r)};
}

void expectFailure(const Failure& got, int code, int category, std::string_view text) {
    EXPECT_EQ(got.code, code) << got.text;
    EXPECT_EQ(got.category, category) << got.text;
    EXPECT_EQ(got.text, text);
}

// Every case must return 2 and write null into r, and the member must see no connection at all,
// which shows each check runs before any dial.
TEST_F(RemoteTest, OpenRefusesBadOptionsWithCodeTwoBeforeAnyConnection) {
    FakeMember member(memberOptions());
    const std::string seed = member.endpointText();
    struct Case {
        const char* name;
        std::function<void(quendalog_remote_options&)> change;
        std::vector<std::string> seeds;
    };
    std::vector<std::string> many;
    // 37 loopback ports, none listening; the refusal comes before any of them would be tried.
    for (int i = 0; i < 37; i++)
        many.push_back("127.0.0.1:" + std::to_string(20000 + i));
    // A null second entry with seed_count 2.
    const char* null_seeds[] = {seed.c_str(), nullptr};
    const std::vector<Case> cases = {
        {"37 seeds", [](auto&) {}, many},
        {"NULL seed", [&](auto& o) { o.seeds = null_seeds, o.seed_count = 2; }, {seed}},
        {"no seeds", [](auto& o) { o.seed_count = 0; }, {seed}},
        {"CA without certificate", [](auto& o) { o.tls_ca_path = "/ca.pem"; }, {seed}},
        {"certificate without CA",
         [](auto& o) { o.tls_cert_path = "/c.pem", o.tls_key_path = "/k.pem"; },
         {seed}},
        {"duplicate seed", [](auto&) {}, {seed, seed}},
        {"bad seed", [](auto&) {}, {"127.0.0.1"}},
        {"Unix seed not alone", [](auto&) {}, {"unix:/tmp/x.sock", seed}},
        {"development key to a Unix socket", [](auto&) {}, {"unix:/tmp/x.sock"}},
        {"development mode without a key", [](auto& o) { o.auth_file_path = nullptr; }, {seed}},
        {"development key with TLS",
         [](auto& o) { o.tls_ca_path = "/ca.pem", o.tls_cert_path = "/c.pem", o.tls_key_path = "/k.pem"; },
         {seed}},
        {"development key off loopback", [](auto&) {}, {"127.0.0.2:7000"}},
        {"TCP without TLS", [](auto& o) { o.allow_psk_only_loopback = false; }, {seed}},
        {"TLS to a Unix socket",
         [](auto& o) {
             o.allow_psk_only_loopback = false;
             o.tls_ca_path = "/ca.pem", o.tls_cert_path = "/c.pem", o.tls_key_path = "/k.pem";
         },
         {"unix:/tmp/x.sock"}},
    };
    // Each case starts from valid options for its seeds and applies exactly one change.
    for (const Case& c : cases) {
        quendalog_remote_options o = options(c.seeds);
        c.change(o);
        // A non-null sentinel, so the null check below proves open wrote null on refusal.
        quendalog_remote* r = reinterpret_cast<quendalog_remote*>(1);
        EXPECT_EQ(quendalog_remote_open(&o, &r), 2) << c.name;
        EXPECT_EQ(r, nullptr) << c.name;
    }
    EXPECT_EQ(member.connections(), 0);
    quendalog_remote* r = nullptr;
    // No options at all is the same argument error.
    EXPECT_EQ(quendalog_remote_open(nullptr, &r), 2);
}

// Worked numbers from the table: one seed with pool_size 0 gives 4 slots, twenty seeds give 32,
// and an explicit 100 is cut to 64.
TEST_F(RemoteTest, PoolSizeFollowsSeedsAndIsCutToSixtyFour) {
    FakeMember member(memberOptions());
    std::vector<std::string> twenty = {member.endpointText()};
    // 19 seeds on ports with no listener; open succeeds with the one reachable member.
    for (int i = 1; i < 20; i++)
        twenty.push_back("127.0.0.1:" + std::to_string(30000 + i));
    struct Case {
        std::vector<std::string> seeds;
        std::size_t pool_size;
        std::size_t slots;
    } cases[] = {{{member.endpointText()}, 0, 4}, {twenty, 0, 32}, {{member.endpointText()}, 100, 64}};
    for (const Case& c : cases) {
        quendalog_remote_options o = options(c.seeds);
        o.pool_size = c.pool_size;
        quendalog_remote* r = openOn(member, &o);
        ASSERT_NE(r, nullptr);
        // slotCount is read through the internal handle that capi::fromC returns for the C
        // pointer.
        EXPECT_EQ(capi::fromC(r)->remote->slotCount(), c.slots);
        quendalog_remote_close(r);
    }
}

// A 60 s connect timeout, so refusals arriving at once show open does not retry these answers; one
// auto-answered status confirms a single attempt.
TEST_F(RemoteTest, OpenFailsAtOnceOnAnotherDatabaseOrWithoutTypedValues) {
    FakeMemberOptions no_typed = memberOptions();
    no_typed.status_answer = statusOf(id_a, false);
    FakeMember plain(no_typed);
    quendalog_remote_options o = options({plain.endpointText()});
    o.connect_timeout_ms = 60000;
    quendalog_remote* r = nullptr;
    EXPECT_EQ(quendalog_remote_open(&o, &r), 4);
    EXPECT_EQ(plain.autoAnswered(), 1);

    FakeMember other(memberOptions(id_b));
    o = options({other.endpointText()});
    o.connect_timeout_ms = 60000;
    o.has_expected_database_id = true;
    // Expected identity is all zeros but byte 15, so 0xaa mismatches id_b and gives code 3, while
    // 0xbb matches and open returns 0.
    o.expected_database_id[15] = 0xaa;
    EXPECT_EQ(quendalog_remote_open(&o, &r), 3);
    EXPECT_EQ(r, nullptr);
    o.expected_database_id[15] = 0xbb;
    ASSERT_EQ(quendalog_remote_open(&o, &r), 0);
    quendalog_remote_close(r);
}

// Checks the exact JSON of each request: writes carry session 7 from the session answer and
// sequences 1 and 2, and level 0, 1, 2 map to "any", "leader", "linearizable".
TEST_F(RemoteTest, RequestsCarryTheirMembersInOrderAndOptionalOnesOnlyWhenSet) {
    FakeMemberOptions mo = memberOptions();
    mo.answers_by_content = {{R"("op":"exec")", write_ok},
                             {R"("op":"query")", R"({"ok":true,"columns":[],"rows":[]})"},
                             {R"("op":"search")", R"({"ok":true,"columns":[],"rows":[]})"}};
    FakeMember member(mo);
    quendalog_remote* r = openOn(member);
    ASSERT_NE(r, nullptr);

    quendalog_exec_result done{};
    ASSERT_EQ(quendalog_remote_exec(r, "CREATE TABLE t(a)", nullptr, 0, &done), 0);
    EXPECT_EQ(done.changes, 1);
    // The blob goes out base64-encoded ("AQID") and the quote in the text is escaped in the JSON.
    const char blob[] = {1, 2, 3};
    const quendalog_value values[] = {intValue(-5),
                                      {QUENDALOG_REAL, 0, 0.5, nullptr, 0},
                                      {QUENDALOG_TEXT, 0, 0, "h\"i", 3},
                                      {QUENDALOG_BLOB, 0, 0, blob, 3},
                                      {QUENDALOG_NULL, 0, 0, nullptr, 0}};
    ASSERT_EQ(quendalog_remote_exec(r, "INSERT INTO t VALUES(?,?,?,?,?)", values, 5, nullptr), 0);
    quendalog_result* result = nullptr;
    ASSERT_EQ(quendalog_remote_query(r, "SELECT 1", nullptr, 0, 0, 0, &result), 0);
    quendalog_result_close(result);
    // Only the first value is bound here; freshness_ms appears because it is nonzero.
    ASSERT_EQ(quendalog_remote_query(r, "SELECT ?", values, 1, 2, 250, &result), 0);
    quendalog_result_close(result);

    // A search with no tables, text or embedding: those members are omitted, fusion 0 becomes
    // "rrf" and a weight of 1 prints as 1.0.
    quendalog_search_options bare{};
    bare.k = 3;
    bare.text_weight = 1;
    bare.vector_weight = 0.5;
    ASSERT_EQ(quendalog_remote_search(r, &bare, 1, 0, &result), 0);
    quendalog_result_close(result);
    quendalog_search_options full = bare;
    const char* meta[] = {"title", "body"};
    const float embedding[] = {1.0f};
    full.fts_table = "docs_fts";
    full.vec_table = "docs_vec";
    full.text = "cat";
    full.text_length = 3;
    full.embedding = embedding;
    // embedding_length counts bytes (4 for one float), not floats; the bytes travel
    // base64-encoded.
    full.embedding_length = sizeof embedding;
    full.fusion = QUENDALOG_SEARCH_DBSF;
    // candidate_count is sent only while has_candidate_count is set.
    full.has_candidate_count = true;
    full.candidate_count = 40;
    full.metadata_table = "docs";
    full.metadata_id_column = "id";
    full.metadata_columns = meta;
    full.metadata_column_count = 2;
    ASSERT_EQ(quendalog_remote_search(r, &full, 0, 9, &result), 0);
    quendalog_result_close(result);

    const std::vector<std::string> expected = {
        R"~({"op":"exec","sql":"CREATE TABLE t(a)","format":"typed-v1","session":7,"sequence":1})~",
        R"~({"op":"exec","sql":"INSERT INTO t VALUES(?,?,?,?,?)","format":"typed-v1","params":[{"t":"int","i":-5},)~"
        R"({"t":"real","r":0.5},{"t":"text","v":"h\"i"},{"t":"blob","v":"AQID"},{"t":"null"}],"session":7,"sequence":2})",
        R"({"op":"query","sql":"SELECT 1","format":"typed-v1","level":"any"})",
        R"({"op":"query","sql":"SELECT ?","format":"typed-v1","params":[{"t":"int","i":-5}],"level":"linearizable","freshness_ms":250})",
        R"({"op":"search","format":"typed-v1","k":3,"fusion":"rrf","text_weight":1.0,"vector_weight":0.5,"level":"leader"})",
        R"({"op":"search","format":"typed-v1","fts_table":"docs_fts","vec_table":"docs_vec","text":"cat","embedding":"AACAPw==",)"
        R"("k":3,"fusion":"dbsf","text_weight":1.0,"vector_weight":0.5,"candidate_count":40,"metadata_table":"docs",)"
        R"("metadata_id_column":"id","metadata_columns":["title","body"],"level":"any","freshness_ms":9})",
    };
    // received holds every request in arrival order, status and session excluded.
    EXPECT_EQ(member.received(), expected);

    char* status = nullptr;
    ASSERT_EQ(quendalog_remote_status_json(r, &status), 0);
    EXPECT_EQ(std::string(status), statusOf(id_a));
    quendalog_free(status);
    quendalog_remote_close(r);
}

// 2048 values make 1024 rows of two columns; 0 and 1025 rows are refused with no request sent, and
// 1024 rows go out as one request.
TEST_F(RemoteTest, BatchIsOneRequestAndBadRowCountsAreRefusedBeforeAnyIo) {
    FakeMemberOptions mo = memberOptions();
    mo.answers_by_content = {{R"("op":"exec")", write_ok}};
    FakeMember member(mo);
    quendalog_remote* r = openOn(member);
    ASSERT_NE(r, nullptr);
    std::vector<quendalog_value> values;
    for (int i = 0; i < 2048; i++)
        values.push_back(intValue(i));
    const int requests = member.requests();
    for (std::size_t rows : {std::size_t(0), std::size_t(1025)}) {
        const int code =
            quendalog_remote_exec_batch(r, "INSERT INTO t VALUES(?,?)", values.data(), 2, rows, nullptr);
        expectFailure(failureOf(r, code), 2, 4, "invalid batch row count");
    }
    EXPECT_EQ(member.requests(), requests);
    // SIZE_MAX / 2 columns times 4 rows overflows size_t; the product is checked before any value
    // is read.
    const int overflow = quendalog_remote_exec_batch(r, "X", values.data(), SIZE_MAX / 2, 4, nullptr);
    expectFailure(failureOf(r, overflow), 2, 4, "batch value count overflow");

    ASSERT_EQ(quendalog_remote_exec_batch(r, "INSERT INTO t VALUES(?,?)", values.data(), 2, 1024, nullptr),
              0);
    const auto received = member.received();
    ASSERT_EQ(received.size(), 1u);
    std::string rows;
    // Values are read row by row, so row i carries 2i and 2i+1.
    for (int i = 0; i < 1024; i++)
        rows += std::string(i ? "," : "") + R"([{"t":"int","i":)" + std::to_string(2 * i) +
                R"(},{"t":"int","i":)" + std::to_string(2 * i + 1) + "}]";
    EXPECT_EQ(received[0],
              R"~({"op":"exec","sql":"INSERT INTO t VALUES(?,?)","format":"typed-v1","param_batch":[)~" +
                  rows + R"(],"session":7,"sequence":1})");
    quendalog_remote_close(r);
}

// Each argument check answers code 2 with its own text; level and value errors are category 4,
// search-option errors category 10, and none sends a request.
TEST_F(RemoteTest, ArgumentChecksGiveTheirTextsAndCategories) {
    FakeMember member(memberOptions());
    quendalog_remote* r = openOn(member);
    ASSERT_NE(r, nullptr);
    quendalog_result* result = nullptr;
    expectFailure(failureOf(r, quendalog_remote_query(r, "SELECT 1", nullptr, 0, 3, 0, &result)), 2, 4,
                  "invalid read level");
    // A NaN real is refused before encoding, since JSON cannot carry it.
    const quendalog_value nan = {QUENDALOG_REAL, 0, std::nan(""), nullptr, 0};
    expectFailure(failureOf(r, quendalog_remote_exec(r, "X", &nan, 1, nullptr)), 2, 4, "NonFiniteReal");

    // 65 names, one more than the metadata column limit.
    const char* columns[65] = {};
    for (auto& c : columns)
        c = "c";
    const char* with_null[] = {"a", nullptr};
    struct Case {
        const char* name;
        std::function<void(quendalog_search_options&)> change;
        int level;
        int category;
        const char* text;
    } cases[] = {
        {"level", [](auto&) {}, 3, 4, "invalid read level"},
        {"text bytes", [](auto& o) { o.text_length = 1; }, 0, 10, "invalid search byte buffer"},
        {"embedding bytes", [](auto& o) { o.embedding_length = 4; }, 0, 10, "invalid search byte buffer"},
        {"huge text", [](auto& o) { o.text = "x", o.text_length = 67108865; }, 0, 10,
         "invalid search byte buffer"},
        {"65 columns", [&](auto& o) { o.metadata_columns = columns, o.metadata_column_count = 65; }, 0, 10,
         "too many metadata columns"},
        {"columns missing", [](auto& o) { o.metadata_column_count = 1; }, 0, 10,
         "metadata columns are missing"},
        {"null column", [&](auto& o) { o.metadata_columns = with_null, o.metadata_column_count = 2; }, 0, 10,
         "metadata column is null"},
        {"fusion", [](auto& o) { o.fusion = quendalog_search_fusion(2); }, 0, 10, "invalid fusion"},
        {"infinite weight", [](auto& o) { o.text_weight = INFINITY; }, 0, 10,
         "search weights must be finite"},
    };
    for (const Case& c : cases) {
        quendalog_search_options o{};
        o.k = 1;
        c.change(o);
        expectFailure(failureOf(r, quendalog_remote_search(r, &o, c.level, 0, &result)), 2, c.category,
                      c.text);
    }
    // Resolving with nothing pending is a caller error, not a request.
    expectFailure(failureOf(r, quendalog_remote_resolve_pending(r, nullptr)), 2, 4, "no pending write");
    EXPECT_EQ(member.received().size(), 0u);
    // A null handle still yields a fixed error text and code 2.
    EXPECT_STREQ(quendalog_remote_last_error(nullptr), "invalid remote handle");
    EXPECT_EQ(quendalog_remote_exec(nullptr, "X", nullptr, 0, nullptr), 2);
    quendalog_remote_close(r);
    quendalog_remote_close(nullptr);
}

// The member answers every write with "timeout": exec resends the identical bytes until its 300 ms
// run out, then keeps the write pending with code 4, category 7.
TEST_F(RemoteTest, EndlessTimeoutsLeaveTheWritePendingUntilResolveResendsTheSameBytes) {
    FakeMemberOptions mo = memberOptions();
    mo.default_answer = R"({"ok":false,"error":"timeout","message":"commit wait"})";
    FakeMember member(mo);
    quendalog_remote* r = openOn(member);
    ASSERT_NE(r, nullptr);
    const quendalog_value one = intValue(1);
    expectFailure(failureOf(r, quendalog_remote_exec(r, "INSERT INTO t VALUES(?)", &one, 1, nullptr)), 4, 7,
                  "write pending: call quendalog_remote_resolve_pending");
    const auto sent = member.received();
    ASSERT_GE(sent.size(), 2u);
    for (const std::string& s : sent)
        EXPECT_EQ(s, sent[0]);
    // While a write is pending a new exec is refused without sending anything.
    member.clearReceived();
    expectFailure(failureOf(r, quendalog_remote_exec(r, "INSERT INTO t VALUES(2)", nullptr, 0, nullptr)), 4,
                  7, "write pending: call quendalog_remote_resolve_pending");
    EXPECT_TRUE(member.received().empty());

    // Resolve resends exactly the first request's bytes once and reports the member's replayed
    // flag and last rowid.
    member.addSteps(
        {FakeStep::answer(R"({"ok":true,"changes":1,"slot":9,"replayed":true,"last_insert_rowid":4})")});
    quendalog_exec_result done{};
    ASSERT_EQ(quendalog_remote_resolve_pending(r, &done), 0);
    EXPECT_TRUE(done.replayed);
    EXPECT_TRUE(done.has_last_insert_rowid);
    EXPECT_EQ(done.last_insert_rowid, 4);
    EXPECT_EQ(member.received(), std::vector<std::string>{sent[0]});
    quendalog_remote_close(r);
}

// An "sql" refusal proves the write did not run, so it returns code 1, category 9 with the
// member's text, and the next write reuses sequence 1.
TEST_F(RemoteTest, SqlRefusalReturnsTheMembersMessageAndFreesTheSequence) {
    FakeMember member(memberOptions(),
                      {FakeStep::answer(R"({"ok":false,"error":"sql","message":"no such table: t"})"),
                       FakeStep::answer(write_ok)});
    quendalog_remote* r = openOn(member);
    ASSERT_NE(r, nullptr);
    expectFailure(failureOf(r, quendalog_remote_exec(r, "INSERT INTO t VALUES(1)", nullptr, 0, nullptr)), 1,
                  9, "no such table: t");
    ASSERT_EQ(quendalog_remote_exec(r, "INSERT INTO u VALUES(1)", nullptr, 0, nullptr), 0);
    const auto sent = member.received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find(R"("sequence":1})"), std::string::npos);
    EXPECT_NE(sent[1].find(R"("sequence":1})"), std::string::npos);
    quendalog_remote_close(r);
}

// The first write stalls at the member while holding admission; the second waits 50 ms for it and
// fails with code 4, category 2.
TEST_F(RemoteTest, AdmissionLimitGivesWriteQueueTimeout) {
    FakeMember member(memberOptions(), {FakeStep::stall()});
    quendalog_remote_options o = options({member.endpointText()});
    o.write_admission_timeout_ms = 50;
    quendalog_remote* r = openOn(member, &o);
    ASSERT_NE(r, nullptr);
    std::atomic<int> first_code{-1};
    std::thread first(
        [&] { first_code = quendalog_remote_exec(r, "INSERT INTO t VALUES(1)", nullptr, 0, nullptr); });
    const auto until = std::chrono::steady_clock::now() + support::scaled(std::chrono::seconds(10));
    // Waits until the first request reached the member, so the second is sure to queue behind it.
    while (member.received().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    expectFailure(failureOf(r, quendalog_remote_exec(r, "INSERT INTO t VALUES(2)", nullptr, 0, nullptr)), 4,
                  2, "write queue admission timed out");
    // Stopping the member ends the stalled write, which then returns 4.
    member.stop();
    first.join();
    EXPECT_EQ(first_code.load(), 4);
    quendalog_remote_close(r);
}

// Before: the slot's identity was checked only once, so after a rotation the
// other cluster's rows came back as success.
TEST_F(RemoteTest, ReadsNeverServeAnotherDatabaseAfterARotation) {
    // Two members with different identities; the first read is served by the first member.
    FakeMemberOptions first_options = memberOptions(id_a);
    first_options.answers_by_content = {
        {R"("op":"query")", R"({"ok":true,"columns":["db"],"rows":[[{"t":"t","v":"a"}]]})"}};
    FakeMemberOptions second_options = memberOptions(id_b);
    second_options.answers_by_content = {
        {R"("op":"query")", R"({"ok":true,"columns":["db"],"rows":[[{"t":"t","v":"b"}]]})"}};
    FakeMember first(first_options);
    FakeMember second(second_options);
    quendalog_remote_options o = options({first.endpointText(), second.endpointText()});
    o.pool_size = 2;
    quendalog_remote* r = openOn(first, &o);
    ASSERT_NE(r, nullptr);
    quendalog_result* result = nullptr;
    ASSERT_EQ(quendalog_remote_query(r, "SELECT db", nullptr, 0, 0, 0, &result), 0);
    quendalog_result_close(result);
    first.stop();
    int connection_errors = 0;
    int mismatches = 0;
    // After the first member stops, no read may return the other database's rows: at most one
    // connection error, then code 3 on each later read, and no request reaches the second member.
    for (int i = 0; i < 6; i++) {
        const int code = quendalog_remote_query(r, "SELECT db", nullptr, 0, 0, 0, &result);
        ASSERT_NE(code, 0) << "read another database's rows";
        if (code == 3) {
            mismatches++;
            EXPECT_EQ(std::string(quendalog_remote_last_error(r)),
                      "seed answered for a different database identity");
        } else {
            EXPECT_EQ(mismatches, 0) << "a connection error after the mismatch";
            connection_errors++;
        }
    }
    EXPECT_LE(connection_errors, 1);
    EXPECT_GE(mismatches, 5);
    EXPECT_EQ(second.received().size(), 0u);
    quendalog_remote_close(r);
}

// Before: the member's code and message went through one pair of buffers
// on the client, so a concurrent refusal could map another call's code.
TEST_F(RemoteTest, ConcurrentRefusalsEachMapTheirOwnCode) {
    // The freshness entry is listed first because those requests also contain "op":"query"; they
    // get bad_request while the rest get sql.
    FakeMemberOptions mo = memberOptions();
    mo.answers_by_content = {
        {R"("freshness_ms")",
         R"({"ok":false,"error":"bad_request","message":"freshness_ms needs level any"})"},
        {R"("op":"query")", R"({"ok":false,"error":"sql","message":"no such table: nowhere"})"}};
    FakeMember member(mo);
    quendalog_remote_options o = options({member.endpointText()});
    o.pool_size = 8;
    quendalog_remote* r = openOn(member, &o);
    ASSERT_NE(r, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 1500; round++) {
                quendalog_result* result = nullptr;
                // Alternating rounds: level 1 with freshness 5 must give code 2, level 0 must give
                // code 1.
                const bool leader = (t + round) % 2 == 0;
                const int code = quendalog_remote_query(r, "SELECT * FROM nowhere", nullptr, 0,
                                                        leader ? 1 : 0, leader ? 5 : 0, &result);
                if (code != (leader ? 2 : 1)) wrong++;
                // The category is the handle's last error and another thread may have set it, so
                // it is only checked to be one of the two expected categories.
                const int category = quendalog_remote_last_error_category(r);
                if (category != 4 && category != 9) wrong++;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    quendalog_remote_close(r);
}

// Before: "internal" ended the write and freed its sequence, although the
// member may have committed it and only failed to write the reply.
TEST_F(RemoteTest, InternalAnswersAndLostAnswersKeepTheWritePending) {
    // An "internal" answer, with or without a dropped connection first, keeps the write pending
    // because it may have committed.
    const std::string internal = R"({"ok":false,"error":"internal","message":"WriteFailed"})";
    struct Case {
        const char* name;
        std::vector<FakeStep> script;
    } cases[] = {
        {"internal", {}},
        {"dropped then internal", {FakeStep::close()}},
    };
    for (const Case& c : cases) {
        FakeMemberOptions mo = memberOptions();
        mo.default_answer = internal;
        FakeMember member(mo, c.script);
        quendalog_remote* r = openOn(member);
        ASSERT_NE(r, nullptr);
        expectFailure(failureOf(r, quendalog_remote_exec(r, "INSERT INTO t VALUES(1)", nullptr, 0, nullptr)),
                      4, 7, "write pending: call quendalog_remote_resolve_pending");
        const std::string first = member.received().at(0);
        // Resolve against another "internal" leaves the write pending too.
        expectFailure(failureOf(r, quendalog_remote_resolve_pending(r, nullptr)), 4, 7,
                      "write pending: call quendalog_remote_resolve_pending");
        member.clearReceived();
        member.addSteps({FakeStep::answer(write_ok)});
        // Once answered, resolve resends the first bytes only, and the next write moves on to
        // sequence 2.
        ASSERT_EQ(quendalog_remote_resolve_pending(r, nullptr), 0) << c.name;
        EXPECT_EQ(member.received(), std::vector<std::string>{first}) << c.name;
        member.addSteps({FakeStep::answer(write_ok)});
        ASSERT_EQ(quendalog_remote_exec(r, "INSERT INTO t VALUES(2)", nullptr, 0, nullptr), 0);
        EXPECT_NE(member.received().back().find(R"("sequence":2})"), std::string::npos) << c.name;
        quendalog_remote_close(r);
    }
}

// A refusal that proves the write never ran settles a pending write as not
// run: the handle takes writes again, and the sequence goes to the next.
TEST_F(RemoteTest, ResolveSettlesAPendingWriteOnARefusal) {
    // The write becomes pending on timeouts; a bad_request answer to resolve proves it never ran.
    FakeMemberOptions mo = memberOptions();
    mo.default_answer = R"({"ok":false,"error":"timeout","message":"commit wait"})";
    FakeMember member(mo);
    quendalog_remote* r = openOn(member);
    ASSERT_NE(r, nullptr);
    expectFailure(failureOf(r, quendalog_remote_exec(r, "INSERT INTO t VALUES(?)", nullptr, 0, nullptr)), 4,
                  7, "write pending: call quendalog_remote_resolve_pending");
    member.addSteps(
        {FakeStep::answer(R"({"ok":false,"error":"bad_request","message":"ParameterCountMismatch"})")});
    // That settles it: code 2 with the member's text, nothing left pending, and the sequence
    // reused by the next write.
    expectFailure(failureOf(r, quendalog_remote_resolve_pending(r, nullptr)), 2, 4, "ParameterCountMismatch");
    expectFailure(failureOf(r, quendalog_remote_resolve_pending(r, nullptr)), 2, 4, "no pending write");
    member.addSteps({FakeStep::answer(write_ok)});
    ASSERT_EQ(quendalog_remote_exec(r, "INSERT INTO t VALUES(1)", nullptr, 0, nullptr), 0);
    EXPECT_NE(member.received().back().find(R"("sequence":1})"), std::string::npos);
    quendalog_remote_close(r);
}

// No byte of a write too large for one frame reaches a member, and the
// sequence goes to the next write.
TEST_F(RemoteTest, WriteTooLargeForOneFrameIsNeverSent) {
    // The single scripted write_ok must answer the second write, the only request the member
    // receives.
    FakeMember member(memberOptions(), {FakeStep::answer(write_ok)});
    quendalog_remote* r = openOn(member);
    ASSERT_NE(r, nullptr);
    // 50 MiB grows past the 64 MiB frame once base64-encoded.
    const std::string blob(50u << 20, 'x');
    const quendalog_value big{QUENDALOG_BLOB, 0, 0, blob.data(), blob.size()};
    expectFailure(failureOf(r, quendalog_remote_exec(r, "INSERT INTO t VALUES(?)", &big, 1, nullptr)), 2, 4,
                  "request too large: it exceeds the 64 MiB frame limit and was not sent");
    ASSERT_EQ(quendalog_remote_exec(r, "INSERT INTO t VALUES(1)", nullptr, 0, nullptr), 0);
    ASSERT_EQ(member.received().size(), 1u);
    EXPECT_NE(member.received()[0].find(R"("sequence":1})"), std::string::npos);
    quendalog_remote_close(r);
}

// Before: close waited only for the lane and the slots, so a writer woken
// with Closed wrote its error into the freed handle.
TEST_F(RemoteTest, CloseWaitsForEveryCallInsideTheHandle) {
    // Every answer is "timeout", so the holder keeps retrying and ends pending; five rounds repeat
    // the timing.
    FakeMemberOptions mo = memberOptions();
    mo.default_answer = R"({"ok":false,"error":"timeout","message":"slow"})";
    FakeMember member(mo);
    for (int round = 0; round < 5; round++) {
        quendalog_remote_options o = options({member.endpointText()});
        // The holder's write must still be in flight (retrying the member's
        // "timeout") when the closer below starts closing, so that the
        // waiter is woken with Closed rather than granted the lane: on a
        // slow run (the thread sanitizer's) 300 ms passed before that.
        o.operation_timeout_ms = std::uint64_t(support::scaled(std::chrono::milliseconds(500)).count());
        quendalog_remote* r = openOn(member, &o);
        ASSERT_NE(r, nullptr);
        // Internal handle, used to read its call count and hold its error lock.
        capi::RemoteHandle& h = *capi::fromC(r);
        std::atomic<int> holder_code{-1}, waiter_code{-1};
        member.clearReceived();
        std::thread holder([&] { holder_code = quendalog_remote_exec(r, "INSERT 1", nullptr, 0, nullptr); });
        // The waiter queues behind the holder, once the holder's write is out
        // (the fake member's record is read under its lock; the handle's
        // session is the lane holder's alone).
        auto holderSent = [&] {
            for (const std::string& request : member.received())
                if (request.find("INSERT 1") != std::string::npos) return true;
            return false;
        };
        for (int i = 0; i < 10000 && !holderSent(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(holderSent());
        std::thread waiter([&] { waiter_code = quendalog_remote_exec(r, "INSERT 2", nullptr, 0, nullptr); });
        // Both calls have entered the handle, counted under calls_mutex.
        EXPECT_TRUE(support::waitFor(std::chrono::seconds(10), [&] {
            io::LockGuard g(h.calls_mutex);
            return h.calls == 2;
        }));
        // A short pause so the waiter is parked behind the holder, not just counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Both calls end on the handle's error lock, held here.
        h.last_error.mutex.lock();
        std::atomic<bool> closed{false};
        // The closer starts while both calls are held on the error lock; 300 ms later it must
        // still be waiting.
        std::thread closer([&] {
            quendalog_remote_close(r);
            closed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bool closed_under_call = closed.load();
        h.last_error.mutex.unlock();
        closer.join();
        holder.join();
        waiter.join();
        ASSERT_FALSE(closed_under_call);
        // The waiter is woken with Closed and returns 2; the holder's write ends pending with 4.
        EXPECT_EQ(waiter_code.load(), 2);
        EXPECT_EQ(holder_code.load(), 4);
    }
}

// ---- Against one real member, embedded in this process on a Unix socket

class RemoteOnOneMember : public testing::Test {
  protected:
    // A real member embedded in this process on a Unix socket; the remote handle uses neither key
    // nor TLS.
    void SetUp() override {
        spec_.directory = dir_.pathOf("member");
        spec_.add(1, "unix:" + dir_.pathOf("m.sock"));
        quendalog_cluster_options_v2 o = spec_.options();
        quendalog_cluster* c = nullptr;
        ASSERT_EQ(quendalog_cluster_open_v2(&o, &c), 0);
        cluster_.reset(c);
        const char* seeds[] = {spec_.addresses[0].c_str()};
        quendalog_remote_options ro{};
        ro.seeds = seeds;
        ro.seed_count = 1;
        // Short, so that a write wrongly left pending fails the test soon.
        ro.operation_timeout_ms = 500;
        // Each test starts with table t created.
        ASSERT_EQ(quendalog_remote_open(&ro, &remote_), 0);
        ASSERT_EQ(quendalog_remote_exec(remote_, "CREATE TABLE t(a)", nullptr, 0, nullptr), 0)
            << quendalog_remote_last_error(remote_);
    }
    // Closes the remote before cluster_ frees the embedded member.
    void TearDown() override { quendalog_remote_close(remote_); }

    // The values of column a, in insertion order, read at the leader.
    std::vector<quendalog_value_type> storedTypes(std::vector<std::string>& bytes) {
        std::vector<quendalog_value_type> types;
        quendalog_result* result = nullptr;
        EXPECT_EQ(
            quendalog_remote_query(remote_, "SELECT a FROM t ORDER BY rowid", nullptr, 0, 1, 0, &result), 0)
            << quendalog_remote_last_error(remote_);
        if (result == nullptr) return types;
        for (std::size_t row = 0; row < quendalog_result_row_count(result); row++) {
            quendalog_value v{};
            EXPECT_EQ(quendalog_result_value(result, row, 0, &v), 0);
            types.push_back(v.type);
            bytes.emplace_back(static_cast<const char*>(v.bytes), v.bytes ? v.length : 0);
        }
        quendalog_result_close(result);
        return types;
    }

    support::ScratchDir dir_;
    support::ClusterSpec spec_;
    support::ClusterPtr cluster_;
    quendalog_remote* remote_ = nullptr;
};

// Before: the member answered these "internal", which the client must keep
// pending, so every later write failed with "write pending".
TEST_F(RemoteOnOneMember, CallerMistakesAreRefusedAtOnceAndTheNextWriteRuns) {
    // A parameter count mismatch either way, and SQL holding no statement, are refused with code
    // 2, category 4, and the next write must still run, leaving four rows.
    const quendalog_value one = intValue(1);
    struct Case {
        const char* sql;
        std::size_t count;
        const char* text;
    };
    const Case cases[] = {
        {"INSERT INTO t VALUES(?)", 0, "ParameterCountMismatch"},
        {"INSERT INTO t VALUES(1)", 1, "ParameterCountMismatch"},
        {"  ", 0, "the SQL text holds no statement"},
        {"-- a comment alone", 0, "the SQL text holds no statement"},
    };
    for (const Case& c : cases) {
        expectFailure(failureOf(remote_, quendalog_remote_exec(remote_, c.sql, &one, c.count, nullptr)), 2, 4,
                      c.text);
        EXPECT_EQ(quendalog_remote_exec(remote_, "INSERT INTO t VALUES(?)", &one, 1, nullptr), 0)
            << c.sql << ": " << quendalog_remote_last_error(remote_);
    }
    std::vector<std::string> bytes;
    EXPECT_EQ(storedTypes(bytes).size(), std::size(cases));
}

// Before: the member ran the first statement alone and answered for it.
TEST_F(RemoteOnOneMember, AWriteWhoseTextGoesOnIsRefusedAndRunsNothing) {
    // Text with a second statement is refused as an SQL error naming exec_script, for single and
    // batch writes, and the table stays empty.
    const quendalog_value rows[] = {intValue(1), intValue(2)};
    const char* two = "INSERT INTO t VALUES(?); DELETE FROM t";
    const int codes[] = {quendalog_remote_exec(remote_, two, rows, 1, nullptr),
                         quendalog_remote_exec_batch(remote_, two, rows, 1, 2, nullptr)};
    for (int code : codes) {
        EXPECT_EQ(code, 1);
        EXPECT_EQ(quendalog_remote_last_error_category(remote_), 9);
        EXPECT_NE(std::string(quendalog_remote_last_error(remote_)).find("exec_script"), std::string::npos)
            << quendalog_remote_last_error(remote_);
    }
    std::vector<std::string> bytes;
    EXPECT_TRUE(storedTypes(bytes).empty());
    // A trailing semicolon and comment are still one statement.
    EXPECT_EQ(quendalog_remote_exec(remote_, "INSERT INTO t VALUES(?) ; -- done", rows, 1, nullptr), 0)
        << quendalog_remote_last_error(remote_);
}

// Before: the request was counted as sent although the frame layer refused
// it unwritten, and it stayed pending, unresolvable, for good.
TEST_F(RemoteOnOneMember, WriteTooLargeForOneFrameIsRefusedUnsentAndLeavesNothingPending) {
    // 50 MiB is 67 MiB once in base64: more than one frame carries.
    const std::string blob(50u << 20, 'x');
    const quendalog_value big{QUENDALOG_BLOB, 0, 0, blob.data(), blob.size()};
    expectFailure(
        failureOf(remote_, quendalog_remote_exec(remote_, "INSERT INTO t VALUES(?)", &big, 1, nullptr)), 2, 4,
        "request too large: it exceeds the 64 MiB frame limit and was not sent");
    // Nothing is left pending, so this write runs and stores the only row, an integer.
    ASSERT_EQ(quendalog_remote_exec(remote_, "INSERT INTO t VALUES(2)", nullptr, 0, nullptr), 0)
        << quendalog_remote_last_error(remote_);
    std::vector<std::string> bytes;
    EXPECT_EQ(storedTypes(bytes), std::vector<quendalog_value_type>{QUENDALOG_INTEGER});
}

// Before: every query returning the cell was answered "internal".
TEST_F(RemoteOnOneMember, StoredTextThatIsNotUtf8ComesBackAsABlob) {
    // The invalid stored byte comes back unchanged as a blob, while the valid text stays text.
    ASSERT_EQ(quendalog_remote_exec(remote_, "INSERT INTO t VALUES(cast(x'c3' as text)), ('ok')", nullptr, 0,
                                    nullptr),
              0)
        << quendalog_remote_last_error(remote_);
    std::vector<std::string> bytes;
    EXPECT_EQ(storedTypes(bytes), (std::vector<quendalog_value_type>{QUENDALOG_BLOB, QUENDALOG_TEXT}));
    EXPECT_EQ(bytes, (std::vector<std::string>{"\xc3", "ok"}));
    // An SQL error that echoes such bytes is still the statement's error.
    quendalog_result* result = nullptr;
    // An SQL error echoing such bytes keeps code 1, category 9, with the byte replaced by EF BF
    // BD, the UTF-8 replacement character.
    expectFailure(
        failureOf(remote_, quendalog_remote_query(remote_, "SELECT json_extract('{}', cast(x'24c3' as text))",
                                                  nullptr, 0, 1, 0, &result)),
        1, 9, "bad JSON path: '$\xef\xbf\xbd'");
    // A failed query leaves the result pointer null.
    EXPECT_EQ(result, nullptr);
}

} // namespace
} // namespace quend
