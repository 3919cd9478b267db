// Validation yields a Checked view of the request in which every name is an
// Identifier; the text builder accepts only Identifiers and compile-time
// Literals, so nothing that skipped validation can reach the SQL text, and
// the rest of the request can only travel as bound values.
#include "search/search_api.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>

#include "sqlite/guard.h"

namespace quend::search_api {
namespace {

// The lowest default candidate count, whatever k is.
constexpr std::uint32_t candidate_floor = 64;
// 8 float32 dimensions: one byte of the quantised vector.
constexpr std::size_t embedding_unit_bytes = 32;
// The first allocation; append doubles it until a piece fits.
constexpr std::size_t initial_sql_capacity = 1024;

// Only ASCII A to Z are folded; every other byte compares as it stands.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

bool startsWithFolded(std::string_view name, std::string_view lower_prefix) {
    return name.size() >= lower_prefix.size() &&
           equalsFolded(name.substr(0, lower_prefix.size()), lower_prefix);
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A name that passed the identifier rule; the only way request bytes enter
// the SQL text.
class Identifier {
  public:
    // A name must be 1..identifier_limit bytes, start with a letter or underscore, and hold only
    // letters, digits and underscores. "docs_fts" passes, "2docs" and "doc-s" fail, and
    // "SQLITE_master" fails on the folded prefix test.
    static Result<Identifier> check(std::string_view name) {
        if (name.empty() || name.size() > identifier_limit) return Error::InvalidIdentifier;
        if (!isLetter(name[0]) && name[0] != '_') return Error::InvalidIdentifier;
        for (char c : name)
            if (!isLetter(c) && !isDigit(c) && c != '_') return Error::InvalidIdentifier;
        // The system's own tables and SQLite's are never a search's business.
        if (startsWithFolded(name, guard::reserved_prefix) || startsWithFolded(name, "sqlite_"))
            return Error::InvalidIdentifier;
        // Holds a view of the caller's bytes, so the request must outlive every Identifier and
        // Checked made from it until SqlText has copied the text.
        return Identifier(name);
    }
    std::string_view name() const { return name_; }

  private:
    // Private, so only check can produce an Identifier.
    explicit Identifier(std::string_view name) : name_(name) {}
    std::string_view name_;
};

// A piece of SQL fixed at compile time.
struct Literal {
    // consteval accepts only constant expressions, such as string literals written in this file.
    consteval Literal(const char* s) : text(s) {}
    std::string_view text;
};

// What the text builder accepts: a literal written in this file (checked at
// compile time) or a validated name; there is no way in for other bytes.
struct Piece {
    // Lets a bare string literal inside add({...}) convert at compile time; a char pointer known
    // only at run time does not compile.
    consteval Piece(const char* literal) : text(literal) {}
    Piece(const Literal& literal) : text(literal.text) {}
    Piece(const Identifier& name) : text(name.name()) {}
    std::string_view text;
};

// The request after validation: names as Identifiers, the candidate count
// resolved.
struct Checked {
    std::uint32_t candidate_count = 0;
    std::optional<Identifier> fts_table;
    std::optional<Identifier> vec_table;
    std::optional<Identifier> metadata_table;
    std::optional<Identifier> metadata_id_column;
    // Only the first metadata_column_count entries are filled.
    std::array<std::optional<Identifier>, metadata_column_limit> metadata_columns;
    std::size_t metadata_column_count = 0;
};

// One growing buffer. A failed allocation sticks and surfaces once, at
// finish, so the builders below append without checking each piece.
class SqlText {
  public:
    void add(std::initializer_list<Piece> pieces) {
        for (const Piece& p : pieces)
            append(p.text);
    }

    // plan.sql views the buffer that sql_storage now owns, so the text stays valid while the Plan
    // keeps its storage.
    Status finish(Plan& plan) {
        if (failed_) return Error::OutOfMemory;
        plan.sql = std::string_view(data_.get(), size_);
        plan.sql_storage = std::move(data_);
        return okStatus();
    }

  private:
    // Growth example: at capacity 0 a 1500-byte piece tries 1024, then 2048. Later, with size 2000
    // of 2048 and a 100-byte piece, only 48 bytes are free, so the buffer becomes 4096.
    void append(std::string_view piece) {
        if (failed_) return;
        if (capacity_ - size_ < piece.size()) {
            std::size_t wanted = capacity_ == 0 ? initial_sql_capacity : capacity_;
            while (wanted - size_ < piece.size())
                wanted *= 2;
            // After a failed allocation the old buffer is kept, later appends do nothing, and
            // finish reports OutOfMemory.
            std::unique_ptr<char[]> grown(new (std::nothrow) char[wanted]);
            if (!grown) {
                failed_ = true;
                return;
            }
            // data_ is null before the first allocation, so nothing is copied then.
            if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
            data_ = std::move(grown);
            capacity_ = wanted;
        }
        std::memcpy(data_.get() + size_, piece.data(), piece.size());
        size_ += piece.size();
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool failed_ = false;
};

// NaN and infinities fail isfinite; zero and -0.0 pass, because -0.0 < 0.0 is false.
bool validWeight(double w) { return std::isfinite(w) && !(w < 0.0); }

// Fills the metadata part of `checked`; every failure is InvalidMetadata.
Status checkMetadata(const Request& r, Checked& checked) {
    // Without a metadata table, an id column or metadata columns are an error rather than being
    // ignored.
    if (!r.metadata_table) {
        if (r.metadata_id_column || !r.metadata_columns.empty()) return Error::InvalidMetadata;
        return okStatus();
    }
    if (r.metadata_columns.empty() || r.metadata_columns.size() > metadata_column_limit)
        return Error::InvalidMetadata;
    // Compared case-insensitively before the identifier rule runs, so "Vecs" and "vecs" count as
    // the same table.
    if (r.vec_table && equalsFolded(*r.metadata_table, *r.vec_table)) return Error::InvalidMetadata;
    auto table = Identifier::check(*r.metadata_table);
    // The id column defaults to "id" when the request names none.
    auto id = Identifier::check(r.metadata_id_column.value_or("id"));
    // Identifier failures here report InvalidMetadata, not InvalidIdentifier.
    if (!table.ok() || !id.ok()) return Error::InvalidMetadata;
    for (std::size_t i = 0; i < r.metadata_columns.size(); ++i) {
        auto column = Identifier::check(r.metadata_columns[i]);
        if (!column.ok()) return Error::InvalidMetadata;
        checked.metadata_columns[i] = *column;
    }
    checked.metadata_column_count = r.metadata_columns.size();
    checked.metadata_table = *table;
    checked.metadata_id_column = *id;
    return okStatus();
}

// The checks run in a fixed order and the first failure is returned: k = 0 gives InvalidK even
// when no retriever is named.
Result<Checked> validate(const Request& r) {
    Checked checked;
    if (r.k < 1 || r.k > candidate_hard_limit) return Error::InvalidK;
    if (r.candidate_count) {
        if (*r.candidate_count < 1 || *r.candidate_count > candidate_hard_limit)
            return Error::InvalidCandidateCount;
        checked.candidate_count = *r.candidate_count;
    } else {
        checked.candidate_count = defaultCandidateCount(r.k);
    }
    if (!validWeight(r.text_weight) || !validWeight(r.vector_weight)) return Error::InvalidWeight;
    if (!r.fts_table && !r.vec_table) return Error::NoRetriever;
    if (r.fts_table) {
        checked.fts_table = QD_TRY_VALUE(Identifier::check(*r.fts_table));
        // Text is required only with a lexical table and is checked after the table name, so a bad
        // name reports InvalidIdentifier first.
        if (!r.text || r.text->empty()) return Error::MissingText;
    }
    if (r.vec_table) {
        checked.vec_table = QD_TRY_VALUE(Identifier::check(*r.vec_table));
        if (!r.embedding) return Error::MissingEmbedding;
        // A 384-dimension float32 embedding is 1536 bytes, 48 units, and passes; 1530 bytes fails.
        if (r.embedding->empty() || r.embedding->size() % embedding_unit_bytes != 0)
            return Error::InvalidEmbedding;
    }
    QD_TRY(checkMetadata(r, checked));
    return checked;
}

void setValues(Plan& plan, std::initializer_list<prepared::Value> values) {
    // Values go into the Plan's fixed buffer, and each call replaces what an earlier call stored.
    QD_ASSERT(values.size() <= max_plan_values);
    plan.value_count = 0;
    for (const prepared::Value& v : values)
        plan.values_buffer[plan.value_count++] = v;
}

prepared::Value integer(std::uint32_t v) { return prepared::Value::ofInteger(static_cast<std::int64_t>(v)); }

void planLexical(SqlText& sql, Plan& plan, const Request& r, const Checked& c) {
    const Identifier& fts = *c.fts_table;
    // ?1 is the match text and ?2 is k. Negating bm25 makes a higher score better, and ordering by
    // bm25 then rowid puts the best match first with a stable tie order.
    sql.add({"select rowid as item_id, -bm25(", fts, ") as score from ", fts, " where ", fts,
             " match ?1 order by bm25(", fts, "), rowid limit ?2"});
    setValues(plan, {prepared::Value::ofText(*r.text), integer(r.k)});
}

void planSemantic(SqlText& sql, Plan& plan, const Request& r, const Checked& c) {
    const Identifier& vec = *c.vec_table;
    // ?1, the embedding, is used twice: for the coarse quantised match that yields ?2 candidates,
    // and for the exact cosine rerank cut to ?3 = k. With k = 10 and the default count, 80
    // candidates are reranked and 10 are returned.
    sql.add(
        {"with coarse as (select item_id, embedding from ", vec,
         " where embedding_coarse match vec_quantize_binary(?1) and k = ?2) select item_id, "
         "quend_vec_distance_cosine(embedding, ?1) as exact_distance from coarse order by exact_distance, "
         "item_id limit ?3"});
    setValues(plan, {prepared::Value::ofBlob(*r.embedding), integer(c.candidate_count), integer(r.k)});
}

void buildRrfSql(SqlText& sql, const Checked& c) {
    const Identifier& fts = *c.fts_table;
    const Identifier& vec = *c.vec_table;
    // Parameters: ?1 text, ?2 candidate count (both the lexical limit and the coarse k), ?3
    // embedding, ?4 k, ?5 and ?6 the text and vector weights. An item found by both retrievers
    // contributes two rows to union all, which sum adds together.
    sql.add(
        {"with lexical as (select rowid as item_id, row_number() over (order by bm25(", fts,
         "), rowid) as rank from ", fts, " where ", fts, " match ?1 order by bm25(", fts,
         "), rowid limit ?2), coarse as (select item_id, embedding from ", vec,
         " where embedding_coarse match vec_quantize_binary(?3) and k = ?2), reranked as (select item_id, "
         "quend_vec_distance_cosine(embedding, ?3) as exact_distance from coarse order by exact_distance, "
         "item_id limit ?4), semantic as (select item_id, row_number() over (order by exact_distance, "
         "item_id) as rank from reranked), contributions as (select item_id, rrf(rank, 60, ?5) as score "
         "from lexical union all select item_id, rrf(rank, 60, ?6) as score from semantic) select item_id, "
         "sum(score) as fused_score from contributions group by item_id order by fused_score desc, item_id "
         "limit ?4"});
}

void buildDbsfSql(SqlText& sql, const Checked& c) {
    const Identifier& fts = *c.fts_table;
    const Identifier& vec = *c.vec_table;
    // Same parameter layout as the RRF query. Each list is scored against its own avg and
    // stddev_samp over the whole list, and the semantic list negates distance so that higher is
    // better on both sides.
    sql.add(
        {"with lexical_raw as (select rowid as item_id, -bm25(", fts, ") as score from ", fts, " where ", fts,
         " match ?1 order by bm25(", fts,
         "), rowid limit ?2), lexical as (select item_id, dbsf(score, avg(score) over (), "
         "stddev_samp(score) over (), ?5) as score from lexical_raw), coarse as (select item_id, embedding "
         "from ",
         vec,
         " where embedding_coarse match vec_quantize_binary(?3) and k = ?2), reranked as (select item_id, "
         "quend_vec_distance_cosine(embedding, ?3) as exact_distance from coarse order by exact_distance, "
         "item_id limit ?4), semantic_raw as (select item_id, -exact_distance as score from reranked), "
         "semantic as (select item_id, dbsf(score, avg(score) over (), stddev_samp(score) over (), ?6) as "
         "score from semantic_raw), contributions as (select item_id, score from lexical union all select "
         "item_id, score from semantic) select item_id, sum(score) as fused_score from contributions group "
         "by item_id order by fused_score desc, item_id limit ?4"});
}

void bindHybrid(Plan& plan, const Request& r, const Checked& c) {
    // The order must match the ?1..?6 numbering shared by both hybrid queries.
    setValues(plan, {prepared::Value::ofText(*r.text), integer(c.candidate_count),
                     prepared::Value::ofBlob(*r.embedding), integer(r.k),
                     prepared::Value::ofReal(r.text_weight), prepared::Value::ofReal(r.vector_weight)});
}

// The base query's score column and the order that ranks it best first.
struct Scoring {
    Literal column;
    Literal direction;
};

// The metadata wrapper around the base query, written in one pass: the part
// before the base, then (after the base is written) the part after it.
void addMetadataHead(SqlText& sql, const Checked& c, const Scoring& s) {
    // The score column is selected under its base-query name, so the tail can order by it again.
    sql.add({"select search_results.item_id, search_results.", s.column});
    for (std::size_t i = 0; i < c.metadata_column_count; ++i)
        sql.add({", metadata.", *c.metadata_columns[i]});
    sql.add({" from ("});
}

void addMetadataTail(SqlText& sql, const Checked& c, const Scoring& s) {
    // The left join keeps results with no metadata row, with NULL metadata columns. The outer
    // order by is needed because SQL does not carry a subquery's order into the enclosing select.
    sql.add({") as search_results left join ", *c.metadata_table, " as metadata on metadata.",
             *c.metadata_id_column, " = search_results.item_id order by search_results.", s.column, " ",
             s.direction, ", search_results.item_id"});
}

} // namespace

void Plan::deinit() {
    // Drops the SQL text and the value count; the values buffer itself is left as it is.
    sql_storage.reset();
    sql = {};
    value_count = 0;
}

std::uint32_t defaultCandidateCount(std::uint32_t k) {
    // Computed in 64 bits so 8 * k cannot wrap. k = 3 gives 24, raised to 64; k = 10 gives 80; a
    // large k is capped at candidate_hard_limit.
    std::uint64_t n = std::uint64_t{8} * k;
    if (n < candidate_floor) n = candidate_floor;
    if (n > candidate_hard_limit) n = candidate_hard_limit;
    return static_cast<std::uint32_t>(n);
}

Status validateIdentifier(std::string_view name) {
    QD_TRY(Identifier::check(name));
    return okStatus();
}

Status validateMetadata(const Request& request) {
    // Runs the same metadata checks as plan and discards the identifiers they produce.
    Checked scratch;
    return checkMetadata(request, scratch);
}

Result<Plan> plan(const Request& request) {
    const Checked checked = QD_TRY_VALUE(validate(request));
    const bool lexical = checked.fts_table.has_value();
    const bool semantic = checked.vec_table.has_value();
    // Hybrid ranks by fused_score and lexical by score, both descending; semantic ranks by
    // distance ascending.
    const Scoring scoring = lexical && semantic ? Scoring{"fused_score", "desc"}
                            : lexical           ? Scoring{"score", "desc"}
                                                : Scoring{"exact_distance", "asc"};
    const bool with_metadata = checked.metadata_table.has_value();

    Plan out;
    SqlText sql;
    // The head is written before the base query and the tail after it, because the wrapper
    // encloses the base text.
    if (with_metadata) addMetadataHead(sql, checked, scoring);
    if (lexical && semantic) {
        // Any fusion other than dbsf uses the RRF query.
        if (request.fusion == Fusion::dbsf)
            buildDbsfSql(sql, checked);
        else
            buildRrfSql(sql, checked);
        bindHybrid(out, request, checked);
    } else if (lexical) {
        planLexical(sql, out, request, checked);
    } else {
        planSemantic(sql, out, request, checked);
    }
    if (with_metadata) addMetadataTail(sql, checked, scoring);
    QD_TRY(sql.finish(out));
    return out;
}

} // namespace quend::search_api
