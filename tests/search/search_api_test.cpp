// The search planner: golden SQL texts for every mode, the validation order
// and its errors, and the plans run on a real connection with full-text,
// vector and metadata tables to check the rankings they produce.
#include "search/search_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sqlite/core.h"
#include "sqlite/prepared.h"

namespace quend {
// Lets gtest print an Error by its name in failure messages instead of as raw bytes.
inline void PrintTo(Error e, std::ostream* os) { *os << errorName(e); }
} // namespace quend

namespace quend::search_api {
namespace {

using prepared::Value;
using sqlite::core::Db;
using sqlite::core::StepOutcome;

using Bytes = std::vector<std::uint8_t>;

// float32 little-endian, as the vector table stores them.
Bytes embeddingOf(const std::vector<float>& v) {
    // Each float's bit pattern is appended low byte first, so 1.0f (bits 0x3f800000) becomes 00 00
    // 80 3f, and eight floats give 32 bytes.
    Bytes out;
    for (float f : v) {
        auto bits = std::bit_cast<std::uint32_t>(f);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return out;
}

// The query vector for every semantic and hybrid request here: eight dimensions, 32 bytes once
// encoded.
const std::vector<float> ones = {1, 1, 1, 1, 1, 1, 1, 1};

// Bytes and names a request borrows; kept alive by the test for its plans.
struct Fixture {
    // Owns the bytes that semantic and hybrid requests only point at through a span, so a Fixture
    // must outlive every Request and plan built from it.
    Bytes embedding = embeddingOf(ones);
    std::vector<std::string_view> columns = {"title"};

    // Full-text only, with k 5; every other field keeps Request's defaults, which later tests show
    // include weights of 1.
    Request lexical() const {
        Request r;
        r.fts_table = "docs";
        r.text = "apple";
        r.k = 5;
        return r;
    }
    Request semantic() const {
        Request r;
        r.vec_table = "vecs";
        r.embedding = std::span<const std::uint8_t>(embedding);
        r.k = 5;
        return r;
    }
    // Built from lexical, so the hybrid request shares its text "apple" and its k of 5.
    Request hybrid(Fusion f) const {
        Request r = lexical();
        r.vec_table = "vecs";
        r.embedding = std::span<const std::uint8_t>(embedding);
        r.fusion = f;
        return r;
    }
    // metadata_id_column is left unset; the golden plans show an unset id column joins on id.
    Request withMetadata(Request r) const {
        r.metadata_table = "catalog";
        r.metadata_columns = columns;
        return r;
    }
};

// ---- defaults and identifiers ----

TEST(DefaultCandidateCount, EightTimesKWithinBounds) {
    // Eight times k, clamped to [64, 4096]. For example, k 9 gives 72, k 5 gives 40 and is raised
    // to 64, and k 1000 gives 8000 and is cut to 4096. For k 2^29 the product is 2^32, which would
    // wrap to 0 in 32 bits, so expecting 4096 shows there is no wrap.
    struct Case {
        std::uint32_t k, expected;
    };
    const Case cases[] = {
        {1, 64},
        {5, 64},
        {8, 64},
        {9, 72},
        {100, 800},
        {512, 4096},
        {1000, 4096},
        {4096, 4096},
        {std::uint32_t{1} << 29, 4096},
        {std::numeric_limits<std::uint32_t>::max(), 4096},
    };
    for (const Case& c : cases)
        EXPECT_EQ(defaultCandidateCount(c.k), c.expected) << "k " << c.k;
}

TEST(ValidateIdentifier, AllowList) {
    struct Case {
        std::string name;
        bool ok;
    };
    // Accepted names start with a letter or underscore and go on with ASCII letters, digits or
    // underscores, up to 128 bytes. Names starting with sqlite_ or __quend_ are refused in any
    // letter case, while the bare sqlite, sqlitex and __quend pass.
    const Case cases[] = {
        {"docs", true},
        {"_docs", true},
        {"Docs_2", true},
        {"sqlite", true},
        {"sqlitex", true},
        {"__quend", true},
        {std::string(128, 'a'), true},
        {"", false},
        {std::string(129, 'a'), false},
        {"1docs", false},
        {"docs-1", false},
        {"docs 1", false},
        {"\"docs\"", false},
        {"docs;drop table docs", false},
        {"docs--", false},
        {"d\xc3\xa9j\xc3\xa0", false},
        {std::string("do\0cs", 5), false},
        {"sqlite_master", false},
        {"SQLITE_x", false},
        {"Sqlite_", false},
        {"__quend_meta", false},
        {"__QUEND_Meta", false},
        {"__Quend_", false},
    };
    for (const Case& c : cases) {
        Status s = validateIdentifier(c.name);
        EXPECT_EQ(s.ok(), c.ok) << "'" << c.name << "'";
        if (!s.ok()) {
            // Every refusal is reported as InvalidIdentifier, never as another error.
            EXPECT_EQ(s.error(), Error::InvalidIdentifier) << c.name;
        }
    }
}

// ---- validation ----

// Starts from a request wrong in every check at once and repairs one fault at
// a time: each repair must expose the next error in the documented order.
TEST(Validate, ReportsTheFirstFailureInOrder) {
    Fixture f;
    // 48 bytes is 12 float32 dimensions, which planning refuses while the fixture's 8 are
    // accepted.
    const Bytes twelve_dims(48, 0x3f);
    Request r;
    r.k = 0;
    r.candidate_count = 0;
    r.text_weight = -1.0;
    r.vector_weight = std::numeric_limits<double>::quiet_NaN();
    // An id column with no metadata table is the last fault left, and it is reported only after
    // every retriever check passes.
    r.metadata_id_column = "id";

    struct Step {
        std::function<void(Request&)> repair; // applied before planning
        std::optional<Error> expected;        // none: the plan succeeds
    };
    const Step steps[] = {
        {[](Request&) {}, Error::InvalidK},
        {[](Request& q) { q.k = 5; }, Error::InvalidCandidateCount},
        {[](Request& q) { q.candidate_count = 10; }, Error::InvalidWeight},
        {[](Request& q) { q.text_weight = 1.0; }, Error::InvalidWeight},
        {[](Request& q) { q.vector_weight = 1.0; }, Error::NoRetriever},
        {[](Request& q) {
             // Both names are bad, yet once the fts name is valid the next error is MissingText
             // and not the vec name. So the fts table and its text are checked before the vec
             // table, its embedding's presence and then the embedding's size.
             q.fts_table = "docs-1";
             q.vec_table = "1vecs";
         },
         Error::InvalidIdentifier},
        {[](Request& q) { q.fts_table = "docs"; }, Error::MissingText},
        {[](Request& q) { q.text = "apple"; }, Error::InvalidIdentifier},
        {[](Request& q) { q.vec_table = "vecs"; }, Error::MissingEmbedding},
        {[&](Request& q) { q.embedding = std::span<const std::uint8_t>(twelve_dims); },
         Error::InvalidEmbedding},
        {[&](Request& q) { q.embedding = std::span<const std::uint8_t>(f.embedding); },
         Error::InvalidMetadata},
        {[](Request& q) { q.metadata_id_column.reset(); }, std::nullopt},
    };
    int i = 0;
    for (const Step& s : steps) {
        s.repair(r);
        // The same Request is repaired step after step, so each plan sees every earlier repair.
        auto p = plan(r);
        if (s.expected) {
            ASSERT_FALSE(p.ok()) << "step " << i;
            EXPECT_EQ(p.error(), *s.expected) << "step " << i;
        } else {
            EXPECT_TRUE(p.ok()) << "step " << i << ": " << errorName(p.error());
        }
        ++i;
    }
}

TEST(Validate, Cases) {
    Fixture f;
    // 48 and 64 zero bytes are 12 and 16 dimensions; 33 bytes is not a whole number of floats.
    const Bytes dims12(48, 0), dims16(64, 0), odd(33, 0);
    const std::vector<std::string_view> sixteen(16, "title"), seventeen(17, "title");
    const std::string long_name(129, 't');
    const std::string_view bad_column[] = {"title", "sub title"};
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        const char* name;
        Request request;
        std::optional<Error> expected;
    };
    // Takes the base by value, so each case edits its own copy and lex, sem, hyb and meta stay
    // unchanged.
    auto with = [](Request r, const std::function<void(Request&)>& change) {
        change(r);
        return r;
    };
    // All four bases point at f's embedding, which outlives the cases array.
    const Request lex = f.lexical(), sem = f.semantic(), hyb = f.hybrid(Fusion::rrf);
    const Request meta = f.withMetadata(hyb);
    // The table pins these boundaries. k and candidate_count accept 4096 and refuse 0 and 4097.
    // Weights are refused when negative, infinite or NaN, even for a retriever that is not used,
    // while 0 and -0.0 are accepted. Text and embedding are checked only for a retriever in use.
    // The metadata table may share the fts table's name but not the vec table's in any case. It
    // needs 1 to 16 columns. Every metadata name must be an identifier, and a failure there is
    // reported as InvalidMetadata.
    const Case cases[] = {
        {"k 0", with(lex, [](Request& r) { r.k = 0; }), Error::InvalidK},
        {"k 4097", with(lex, [](Request& r) { r.k = 4097; }), Error::InvalidK},
        {"k 4096", with(lex, [](Request& r) { r.k = 4096; }), std::nullopt},
        {"candidates 0, lexical only", with(lex, [](Request& r) { r.candidate_count = 0; }),
         Error::InvalidCandidateCount},
        {"candidates 4097", with(sem, [](Request& r) { r.candidate_count = 4097; }),
         Error::InvalidCandidateCount},
        {"candidates 4096", with(sem, [](Request& r) { r.candidate_count = 4096; }), std::nullopt},
        {"negative vector weight, lexical only", with(lex, [](Request& r) { r.vector_weight = -0.5; }),
         Error::InvalidWeight},
        {"infinite text weight, semantic only", with(sem, [&](Request& r) { r.text_weight = inf; }),
         Error::InvalidWeight},
        {"NaN vector weight", with(hyb, [&](Request& r) { r.vector_weight = nan; }), Error::InvalidWeight},
        {"negative zero weights", with(hyb, [](Request& r) { r.text_weight = r.vector_weight = -0.0; }),
         std::nullopt},
        {"zero weights", with(hyb, [](Request& r) { r.text_weight = r.vector_weight = 0.0; }), std::nullopt},
        {"no table", with(lex, [](Request& r) { r.fts_table.reset(); }), Error::NoRetriever},
        {"empty text", with(hyb, [](Request& r) { r.text = ""; }), Error::MissingText},
        {"absent text", with(lex, [](Request& r) { r.text.reset(); }), Error::MissingText},
        {"semantic only ignores a missing text", with(sem, [](Request& r) { r.text.reset(); }), std::nullopt},
        {"lexical only ignores a bad embedding",
         with(lex, [&](Request& r) { r.embedding = std::span<const std::uint8_t>(odd); }), std::nullopt},
        {"no embedding", with(hyb, [](Request& r) { r.embedding.reset(); }), Error::MissingEmbedding},
        {"empty embedding", with(sem, [](Request& r) { r.embedding = std::span<const std::uint8_t>(); }),
         Error::InvalidEmbedding},
        {"12 dimensions", with(sem, [&](Request& r) { r.embedding = std::span<const std::uint8_t>(dims12); }),
         Error::InvalidEmbedding},
        {"33 bytes", with(sem, [&](Request& r) { r.embedding = std::span<const std::uint8_t>(odd); }),
         Error::InvalidEmbedding},
        {"16 dimensions", with(sem, [&](Request& r) { r.embedding = std::span<const std::uint8_t>(dims16); }),
         std::nullopt},
        {"fts table sqlite_ prefix", with(lex, [](Request& r) { r.fts_table = "SQLite_docs"; }),
         Error::InvalidIdentifier},
        {"vec table __quend_ prefix", with(sem, [](Request& r) { r.vec_table = "__Quend_vecs"; }),
         Error::InvalidIdentifier},
        {"fts table named sqlite", with(lex, [](Request& r) { r.fts_table = "sqlite"; }), std::nullopt},
        {"fts table with a hyphen", with(hyb, [](Request& r) { r.fts_table = "my-docs"; }),
         Error::InvalidIdentifier},
        {"vec table starting with a digit", with(hyb, [](Request& r) { r.vec_table = "2vecs"; }),
         Error::InvalidIdentifier},
        {"vec table of 129 bytes", with(sem, [&](Request& r) { r.vec_table = long_name; }),
         Error::InvalidIdentifier},
        {"fts table closing the statement",
         with(lex, [](Request& r) { r.fts_table = "docs where 1; drop table docs"; }),
         Error::InvalidIdentifier},
        {"metadata table named like the vec table", with(meta, [](Request& r) { r.metadata_table = "VECS"; }),
         Error::InvalidMetadata},
        {"metadata table named like the fts table", with(meta, [](Request& r) { r.metadata_table = "docs"; }),
         std::nullopt},
        {"17 metadata columns", with(meta, [&](Request& r) { r.metadata_columns = seventeen; }),
         Error::InvalidMetadata},
        {"16 metadata columns", with(meta, [&](Request& r) { r.metadata_columns = sixteen; }), std::nullopt},
        {"metadata table without columns",
         with(meta, [](Request& r) { r.metadata_columns = std::span<const std::string_view>(); }),
         Error::InvalidMetadata},
        {"id column without a metadata table", with(hyb, [](Request& r) { r.metadata_id_column = "id"; }),
         Error::InvalidMetadata},
        {"columns without a metadata table", with(lex, [&](Request& r) { r.metadata_columns = f.columns; }),
         Error::InvalidMetadata},
        {"metadata table not an identifier", with(meta, [](Request& r) { r.metadata_table = "cat alog"; }),
         Error::InvalidMetadata},
        {"id column not an identifier", with(meta, [](Request& r) { r.metadata_id_column = "sqlite_id"; }),
         Error::InvalidMetadata},
        {"metadata column not an identifier",
         with(meta, [&](Request& r) { r.metadata_columns = bad_column; }), Error::InvalidMetadata},
    };
    for (const Case& c : cases) {
        auto p = plan(c.request);
        if (c.expected) {
            ASSERT_FALSE(p.ok()) << c.name;
            EXPECT_EQ(p.error(), *c.expected) << c.name;
            // For metadata faults, validateMetadata on its own must reach the same verdict as the
            // full plan.
            if (*c.expected == Error::InvalidMetadata) {
                EXPECT_EQ(validateMetadata(c.request).error(), Error::InvalidMetadata) << c.name;
            }
        } else {
            EXPECT_TRUE(p.ok()) << c.name << ": " << errorName(p.error());
        }
    }
}

// ---- golden SQL texts ----

const std::string lexical_sql =
    "select rowid as item_id, -bm25(docs) as score from docs where docs match ?1 order by "
    "bm25(docs), rowid limit ?2";
// ?1 is the embedding blob, used both for the one-bit coarse match and for the exact cosine. ?2 is
// the candidate count handed to vec0 as its k, and ?3 is the final k. Equal distances fall back to
// item_id.
const std::string semantic_sql =
    "with coarse as (select item_id, embedding from vecs where embedding_coarse match "
    "vec_quantize_binary(?1) and "
    "k = ?2) select item_id, quend_vec_distance_cosine(embedding, ?1) as exact_distance from coarse order by "
    "exact_distance, item_id limit ?3";
// ?1 is the text and ?2 the candidate count, which serves both as the lexical limit and as vec0's
// k. ?3 is the embedding, and ?4 is k, which limits both the rerank and the final result. ?5 and
// ?6 are the text and vector weights given to rrf with the constant 60. Each side numbers its rows
// from 1, and contributions are summed per item, so an item found by one side alone gets a single
// term.
const std::string rrf_sql =
    "with lexical as (select rowid as item_id, row_number() over (order by bm25(docs), rowid) as rank from "
    "docs "
    "where docs match ?1 order by bm25(docs), rowid limit ?2), coarse as (select item_id, embedding from "
    "vecs "
    "where embedding_coarse match vec_quantize_binary(?3) and k = ?2), reranked as (select item_id, "
    "quend_vec_distance_cosine(embedding, ?3) as exact_distance from coarse order by exact_distance, item_id "
    "limit ?4), semantic as (select item_id, row_number() over (order by exact_distance, item_id) as rank "
    "from "
    "reranked), contributions as (select item_id, rrf(rank, 60, ?5) as score from lexical union all select "
    "item_id, rrf(rank, 60, ?6) as score from semantic) select item_id, sum(score) as fused_score from "
    "contributions group by item_id order by fused_score desc, item_id limit ?4";
// Same parameter layout as the rrf plan. Each side's raw score (negated bm25, negated exact
// distance) goes to dbsf along with that side's mean and sample deviation, taken over all of the
// side's rows through an empty over () window.
const std::string dbsf_sql =
    "with lexical_raw as (select rowid as item_id, -bm25(docs) as score from docs where docs match ?1 order "
    "by "
    "bm25(docs), rowid limit ?2), lexical as (select item_id, dbsf(score, avg(score) over (), "
    "stddev_samp(score) "
    "over (), ?5) as score from lexical_raw), coarse as (select item_id, embedding from vecs where "
    "embedding_coarse match vec_quantize_binary(?3) and k = ?2), reranked as (select item_id, "
    "quend_vec_distance_cosine(embedding, ?3) as exact_distance from coarse order by exact_distance, item_id "
    "limit ?4), semantic_raw as (select item_id, -exact_distance as score from reranked), semantic as "
    "(select "
    "item_id, dbsf(score, avg(score) over (), stddev_samp(score) over (), ?6) as score from semantic_raw), "
    "contributions as (select item_id, score from lexical union all select item_id, score from semantic) "
    "select "
    "item_id, sum(score) as fused_score from contributions group by item_id order by fused_score desc, "
    "item_id "
    "limit ?4";

// The expected metadata form wraps the base plan as a subquery. A left join keeps items that have
// no metadata row, and the outer order repeats the score direction with item_id breaking ties.
// columns is passed with its leading comma.
std::string wrapped(const std::string& base, const std::string& score, const std::string& columns,
                    const std::string& table, const std::string& id, const std::string& direction) {
    return "select search_results.item_id, search_results." + score + columns + " from (" + base +
           ") as search_results left join " + table + " as metadata on metadata." + id +
           " = search_results.item_id order by search_results." + score + " " + direction +
           ", search_results.item_id";
}

// Same tag and number, and text or blob bytes that are the request's own
// (borrowed, never copied).
void expectSameValues(std::span<const Value> got, const std::vector<Value>& want, const std::string& name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].tag, want[i].tag) << name << " ?" << i + 1;
        EXPECT_EQ(got[i].integer, want[i].integer) << name << " ?" << i + 1;
        // Reals are compared bit for bit, so 0.0 and -0.0 count as different values.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].real), std::bit_cast<std::uint64_t>(want[i].real))
            << name << " ?" << i + 1;
        // Equal data pointers show the value points into the request's own text or blob.
        EXPECT_EQ(got[i].bytes.data(), want[i].bytes.data()) << name << " ?" << i + 1;
        EXPECT_EQ(got[i].bytes.size(), want[i].bytes.size()) << name << " ?" << i + 1;
    }
}

TEST(Plan, GoldenSqlAndValues) {
    Fixture f;
    const std::string_view label_columns[] = {"label", "color"};
    auto req = [](Request r, const std::function<void(Request&)>& change) {
        change(r);
        return r;
    };
    // The lexical plan binds only the text and k, which is its limit ?2, so candidate_count plays
    // no part in it.
    const Request lexical = req(f.lexical(), [](Request& r) { r.k = 7; });
    const Request semantic = req(f.semantic(), [](Request& r) {
        r.k = 7;
        r.candidate_count = 300;
    });
    const Request rrf = req(f.hybrid(Fusion::rrf), [](Request& r) {
        r.k = 100;
        r.text_weight = 0.25;
        r.vector_weight = 3.5;
    });
    const Request dbsf = req(f.hybrid(Fusion::dbsf), [](Request& r) {
        r.candidate_count = 9;
        r.text_weight = 2.0;
        r.vector_weight = 0.0;
    });
    const Request semantic_labels = req(semantic, [&](Request& r) {
        r.metadata_table = "labels";
        r.metadata_id_column = "item_ref";
        r.metadata_columns = label_columns;
    });

    const Value text = Value::ofText(*lexical.text);
    const Value blob = Value::ofBlob(f.embedding);
    struct Case {
        const char* name;
        Request request;
        std::string sql;
        std::vector<Value> values;
    };
    // 800 is defaultCandidateCount(100), because this request sets no candidate_count.
    const std::vector<Value> rrf_values = {
        text, Value::ofInteger(800), blob, Value::ofInteger(100), Value::ofReal(0.25), Value::ofReal(3.5)};
    // This request keeps the fixture's k of 5 and has an explicit candidate count of 9; a zero
    // vector weight is still bound as a real.
    const std::vector<Value> dbsf_values = {
        text, Value::ofInteger(9), blob, Value::ofInteger(5), Value::ofReal(2.0), Value::ofReal(0.0)};
    // A metadata join adds no parameters, so each wrapped plan binds exactly its base plan's
    // values. Lexical and fused scores sort descending, while the semantic distance sorts
    // ascending.
    const Case cases[] = {
        {"lexical", lexical, lexical_sql, {text, Value::ofInteger(7)}},
        {"semantic", semantic, semantic_sql, {blob, Value::ofInteger(300), Value::ofInteger(7)}},
        {"rrf", rrf, rrf_sql, rrf_values},
        {"dbsf", dbsf, dbsf_sql, dbsf_values},
        {"lexical with metadata",
         f.withMetadata(lexical),
         wrapped(lexical_sql, "score", ", metadata.title", "catalog", "id", "desc"),
         {text, Value::ofInteger(7)}},
        {"semantic with metadata",
         semantic_labels,
         wrapped(semantic_sql, "exact_distance", ", metadata.label, metadata.color", "labels", "item_ref",
                 "asc"),
         {blob, Value::ofInteger(300), Value::ofInteger(7)}},
        {"rrf with metadata", f.withMetadata(rrf),
         wrapped(rrf_sql, "fused_score", ", metadata.title", "catalog", "id", "desc"), rrf_values},
        {"dbsf with metadata", f.withMetadata(dbsf),
         wrapped(dbsf_sql, "fused_score", ", metadata.title", "catalog", "id", "desc"), dbsf_values},
    };
    for (const Case& c : cases) {
        auto p = plan(c.request);
        ASSERT_TRUE(p.ok()) << c.name << ": " << errorName(p.error());
        EXPECT_EQ(p->sql, c.sql) << c.name;
        expectSameValues(p->values(), c.values, c.name);
    }
}

// ---- plans run on a real connection ----

struct Row {
    // As search reads it, metadata holds the columns from index 2 on, with nullopt where the
    // joined cell is NULL.
    std::int64_t item_id = 0;
    double score = 0;
    std::vector<std::optional<std::string>> metadata;
};

class SearchDb : public ::testing::Test {
  protected:
    struct Item {
        std::int64_t id;
        const char* body;
        std::vector<float> vector;
    };

    void SetUp() override {
        auto opened = Db::open(":memory:");
        ASSERT_TRUE(opened.ok()) << errorName(opened.error());
        db_ = std::move(opened.value());
        exec("create virtual table docs using fts5(body)");
        // embedding_coarse holds one bit per dimension. Each insert fills it from the same blob
        // through vec_quantize_binary, so both columns always describe the same vector.
        exec("create virtual table vecs using vec0(item_id integer primary key, embedding float[8], "
             "embedding_coarse bit[8])");
        exec("create table catalog(id integer primary key, title text, color text)");
        exec("create table labels(item_ref integer, label text)");
        // Full text "apple" ranks 1, 2, 4 (more hits and shorter bodies first).
        // Against the all-ones query vector, the exact cosine ranks 3, 2, 5,
        // 1, 4 while the one-bit codes rank 3 and 5 first (both all ones) and
        // 2 only after them: item 5 has every component positive but points
        // almost along the first axis.
        const Item items[] = {
            {1, "apple apple", {1, 1, 1, 1, -1, -1, -1, -1}},
            {2, "apple banana", {1, 1, 1, 1, 1, 1, 1, -0.01f}},
            {3, "banana cherry", ones},
            {4, "apple banana cherry date elderberry fig grape", {-1, -1, -1, -1, -1, -1, -1, -1}},
            {5, "cherry date", {10, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f}},
        };
        for (const Item& it : items) {
            insert("insert into docs(rowid, body) values (?1, ?2)",
                   {Value::ofInteger(it.id), Value::ofText(it.body)});
            const Bytes v = embeddingOf(it.vector);
            insert("insert into vecs(item_id, embedding, embedding_coarse) values (?1, ?2, "
                   "vec_quantize_binary(?2))",
                   {Value::ofInteger(it.id), Value::ofBlob(v)});
        }
        // Item 5 has no catalog row and item 4 has a null color, so the left join yields NULL
        // cells in both ways.
        exec("insert into catalog values (1, 'one', 'red'), (2, 'two', 'green'), (3, 'three', 'blue'), "
             "(4, 'four', null)");
        // Only items 2 and 3 have labels, joined through item_ref rather than id.
        exec("insert into labels values (2, 'second'), (3, 'third')");
    }

    void exec(const char* sql) {
        auto s = db_.exec(sql);
        ASSERT_TRUE(s.ok()) << sql << ": " << db_.errmsg();
    }

    void insert(const char* sql, const std::vector<Value>& values) {
        auto st = db_.prepare(sql);
        ASSERT_TRUE(st.ok()) << sql << ": " << db_.errmsg();
        ASSERT_TRUE(prepared::bind(*st, values).ok()) << sql;
        auto step = st->step();
        ASSERT_TRUE(step.ok()) << sql << ": " << db_.errmsg();
    }

    // Plans `r` and runs the plan as a read query: item_id, the score column
    // and each metadata column as text (none for NULL).
    std::vector<Row> search(const Request& r) {
        std::vector<Row> rows;
        auto p = plan(r);
        EXPECT_TRUE(p.ok()) << errorName(p.error());
        if (!p.ok()) return rows;
        auto st = db_.prepare(p->sql);
        EXPECT_TRUE(st.ok()) << db_.errmsg() << "\n" << p->sql;
        if (!st.ok()) return rows;
        // Every plan must prepare as a read-only statement.
        EXPECT_TRUE(st->isReadOnly());
        auto bound = prepared::bind(*st, p->values());
        EXPECT_TRUE(bound.ok()) << errorName(bound.error());
        if (!bound.ok()) return rows;
        // Steps until done. A failed step is recorded and ends the loop, and the rows read so far
        // are returned.
        for (;;) {
            auto step = st->step();
            EXPECT_TRUE(step.ok()) << db_.errmsg();
            if (!step.ok() || *step == StepOutcome::done) break;
            Row row;
            row.item_id = st->columnInt64(0);
            row.score = st->columnDouble(1);
            // Columns after item_id and score are the metadata columns, in request order.
            for (int c = 2; c < st->columnCount(); ++c) {
                if (st->isColumnNull(c))
                    row.metadata.push_back(std::nullopt);
                else
                    row.metadata.push_back(std::string(st->columnText(c)));
            }
            rows.push_back(row);
        }
        return rows;
    }

    static std::vector<std::int64_t> ids(const std::vector<Row>& rows) {
        std::vector<std::int64_t> out;
        for (const Row& r : rows)
            out.push_back(r.item_id);
        return out;
    }

    Db db_;
    Fixture f_;
};

using Ids = std::vector<std::int64_t>;

TEST_F(SearchDb, LexicalRanksByBm25) {
    const std::vector<Row> rows = search(f_.lexical());
    EXPECT_EQ(ids(rows), (Ids{1, 2, 4}));
    // Strictly decreasing: none of the three apple matches tie on bm25.
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_GT(rows[i - 1].score, rows[i].score);
    EXPECT_GT(rows.back().score, 0.0); // bm25 negated: higher is better

    Request two = f_.lexical();
    two.k = 2;
    // k 2 is the plan's limit, so only the two best matches remain.
    EXPECT_EQ(ids(search(two)), (Ids{1, 2}));
}

TEST_F(SearchDb, SemanticReranksTheCoarseCandidatesByExactCosine) {
    const std::vector<Row> rows = search(f_.semantic());
    ASSERT_EQ(ids(rows), (Ids{3, 2, 5, 1, 4}));
    // Cosine distance is 1 minus the cosine. Item 3 equals the query (0), item 1 has four +1s and
    // four -1s and is orthogonal to it (1), and item 4 is its opposite (2).
    EXPECT_NEAR(rows[0].score, 0.0, 1e-6);
    EXPECT_NEAR(rows[3].score, 1.0, 1e-6);
    EXPECT_NEAR(rows[4].score, 2.0, 1e-6);

    // Two candidates: the one-bit search keeps 3 and 5, so 2, which is closer
    // than 5 by exact distance, never reaches the rerank.
    Request narrow = f_.semantic();
    narrow.candidate_count = 2;
    EXPECT_EQ(ids(search(narrow)), (Ids{3, 5}));
}

TEST_F(SearchDb, RrfSumsWeightedReciprocalRanks) {
    // Lexical ranks 1:1 2:2 4:3; semantic ranks 3:1 2:2 5:3 1:4 4:5.
    const std::vector<Row> rows = search(f_.hybrid(Fusion::rrf));
    ASSERT_EQ(ids(rows), (Ids{2, 1, 4, 3, 5}));
    // With the default weights acting as 1 and the constant 60, item 2 is second on both sides:
    // 1/62 + 1/62.
    EXPECT_DOUBLE_EQ(rows[0].score, 1.0 / 62 + 1.0 / 62);
    // Item 1 is first on the text side and fourth on the vector side.
    EXPECT_DOUBLE_EQ(rows[1].score, 1.0 / 61 + 1.0 / 64);
    // Item 5 is found only by the vector side, at rank 3, so it gets a single term.
    EXPECT_DOUBLE_EQ(rows[4].score, 1.0 / 63);

    // "cherry": 3 and 5 tie on bm25 and the rowid puts 3 first; 3 is also the
    // nearest vector, so it is first on both sides.
    Request cherry = f_.hybrid(Fusion::rrf);
    cherry.text = "cherry";
    cherry.text_weight = 2.0;
    cherry.vector_weight = 0.5;
    cherry.k = 2;
    const std::vector<Row> top = search(cherry);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].item_id, 3);
    // Each weight scales its own side's term: 2/61 from the text side plus 0.5/61 from the vector
    // side.
    EXPECT_DOUBLE_EQ(top[0].score, 2.0 / 61 + 0.5 / 61);
}

// The fused score recomputed from each side's raw scores: the lexical side's
// negated bm25 over its candidates, the semantic side's negated exact distance
// over its k reranked rows, each normalised by its mean and sample deviation.
TEST_F(SearchDb, DbsfSumsNormalisedScores) {
    Request r = f_.hybrid(Fusion::dbsf);
    r.text_weight = 1.5;
    r.vector_weight = 0.5;

    std::map<std::int64_t, double> lexical_raw, semantic_raw;
    for (const Row& row : search(f_.lexical()))
        lexical_raw[row.item_id] = row.score;
    for (const Row& row : search(f_.semantic()))
        semantic_raw[row.item_id] = -row.score;
    ASSERT_EQ(lexical_raw.size(), 3u);
    ASSERT_EQ(semantic_raw.size(), 5u);

    std::map<std::int64_t, double> expected;
    // Applies (s - mean) / (6 * sd) + 0.5 to each raw score, times the side's weight. sd divides
    // by n - 1 as stddev_samp does, which is 2 for the three lexical rows and 4 for the five
    // semantic ones.
    auto addSide = [&](const std::map<std::int64_t, double>& raw, double weight) {
        double mean = 0, m2 = 0;
        for (const auto& [id, s] : raw)
            mean += s / raw.size();
        for (const auto& [id, s] : raw)
            m2 += (s - mean) * (s - mean);
        const double sd = std::sqrt(m2 / (raw.size() - 1));
        for (const auto& [id, s] : raw)
            expected[id] += weight * ((s - mean) / (6 * sd) + 0.5);
    };
    addSide(lexical_raw, r.text_weight);
    addSide(semantic_raw, r.vector_weight);
    std::vector<std::pair<std::int64_t, double>> order(expected.begin(), expected.end());
    // The plan's own order: fused score descending, then item id ascending on ties.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });

    // k 5 gives a default candidate count of 64, so the lexical side keeps all three matches and
    // the rerank keeps five rows, the same sets as the standalone searches above.
    const std::vector<Row> rows = search(r);
    ASSERT_EQ(rows.size(), order.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].item_id, order[i].first) << "position " << i;
        EXPECT_NEAR(rows[i].score, order[i].second, 1e-9) << "item " << rows[i].item_id;
    }
}

TEST_F(SearchDb, MetadataJoinKeepsTheRankingAndNullsForMissingRows) {
    // Semantic: ascending distance; item 5 has no catalog row.
    const std::string_view catalog_columns[] = {"title", "color"};
    Request semantic = f_.semantic();
    semantic.metadata_table = "catalog";
    semantic.metadata_columns = catalog_columns;
    const std::vector<Row> rows = search(semantic);
    ASSERT_EQ(ids(rows), (Ids{3, 2, 5, 1, 4}));
    using Cells = std::vector<std::optional<std::string>>;
    EXPECT_EQ(rows[0].metadata, (Cells{"three", "blue"}));
    // Item 5 has no catalog row: both cells come back NULL and the row keeps its place in the
    // ranking.
    EXPECT_EQ(rows[2].metadata, (Cells{std::nullopt, std::nullopt}));
    // Item 4's catalog row exists but its color is null.
    EXPECT_EQ(rows[4].metadata, (Cells{"four", std::nullopt}));

    // Lexical through a named id column: descending score.
    const std::string_view label_columns[] = {"label"};
    Request lexical = f_.lexical();
    lexical.metadata_table = "labels";
    lexical.metadata_id_column = "item_ref";
    lexical.metadata_columns = label_columns;
    const std::vector<Row> labelled = search(lexical);
    ASSERT_EQ(ids(labelled), (Ids{1, 2, 4}));
    // Item 1 has no labels row.
    EXPECT_EQ(labelled[0].metadata, (Cells{std::nullopt}));
    EXPECT_EQ(labelled[1].metadata, (Cells{"second"}));

    // Hybrid with k 3: the semantic side keeps only its 3 best reranked rows
    // (3, 2, 5), so 1 and 3 tie on one first rank each and the item id
    // orders them; 4 falls out.
    Request hybrid = f_.withMetadata(f_.hybrid(Fusion::rrf));
    hybrid.k = 3;
    const std::vector<Row> fused = search(hybrid);
    ASSERT_EQ(ids(fused), (Ids{2, 1, 3}));
    EXPECT_EQ(fused[0].metadata, (Cells{"two"}));
    // Item 2 is second on both sides, so it scores 1/62 + 1/62.
    EXPECT_DOUBLE_EQ(fused[0].score, 2.0 / 62);
    EXPECT_DOUBLE_EQ(fused[1].score, 1.0 / 61);
    EXPECT_DOUBLE_EQ(fused[2].score, 1.0 / 61);
}

} // namespace
} // namespace quend::search_api
