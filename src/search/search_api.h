// The search planner: a search request turned into one SQL text and at most
// six bound values, which the caller runs as an ordinary typed read query.
// The planner touches no database; it only builds text.
//
// A search reads the application's own tables: a full-text table (its rowid
// is the item id, ranked by bm25, smaller is better), a vector table with the
// columns item_id, embedding (float32) and embedding_coarse (the same vector
// quantised to one bit per dimension), and optionally a metadata table whose
// id column holds item ids. With both retrievers the two rankings are fused
// by reciprocal rank (rrf) or by distribution-based scores (dbsf).
//
// Result columns: item_id and one score column, "score" (lexical, higher is
// better), "exact_distance" (semantic, lower is better) or "fused_score"
// (hybrid, higher is better), then the requested metadata columns.
//
// Safety rule: the only request bytes ever written into the SQL text are
// table and column names that passed validateIdentifier (ASCII letters,
// digits and "_", so they cannot quote, comment or end a statement); the
// query text, the vector, k, the candidate count and the weights are always
// bound values. A name that is a keyword or names no table passes here and
// fails when the statement is prepared.
//
// Validation order (its first failure is the error): k (InvalidK), the
// candidate count (InvalidCandidateCount), text_weight then vector_weight
// (InvalidWeight), some table present (NoRetriever), the full-text table's
// name then its text (InvalidIdentifier, MissingText), the vector table's
// name then its embedding (InvalidIdentifier, MissingEmbedding,
// InvalidEmbedding), and last the metadata (InvalidMetadata).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "sqlite/prepared.h"

namespace quend::search_api {

// The largest k and candidate count (the vector extension's own k limit).
inline constexpr std::uint32_t candidate_hard_limit = 4096;
inline constexpr std::size_t metadata_column_limit = 16;
inline constexpr std::size_t identifier_limit = 128;
inline constexpr std::size_t max_plan_values = 6;

// The numbers are the public header's.
enum class Fusion : std::uint8_t { rrf = 0, dbsf = 1 };

// Borrowed views: the request's bytes must outlive the plan's query, since the
// plan's text and blob values point into them.
struct Request {
    std::optional<std::string_view> fts_table;              // present: a lexical retriever
    std::optional<std::string_view> vec_table;              // present: a semantic retriever
    std::optional<std::string_view> text;                   // full-text query, bound as text
    std::optional<std::span<const std::uint8_t>> embedding; // float32 little-endian, bound as a blob
    double text_weight = 1.0; // 1.0 is what every caller uses when its user gives none
    double vector_weight = 1.0;
    std::optional<std::string_view> metadata_table;
    std::optional<std::string_view> metadata_id_column; // absent: "id"
    std::span<const std::string_view> metadata_columns;
    std::uint32_t k = 0;
    std::optional<std::uint32_t> candidate_count; // per retriever, before fusion
    Fusion fusion = Fusion::rrf;                  // any value other than dbsf plans as rrf
};

// Owns its SQL text; moving keeps `sql` valid (the text lives on the heap).
struct Plan {
    std::string_view sql;
    std::unique_ptr<char[]> sql_storage; // the bytes `sql` views
    std::array<prepared::Value, max_plan_values> values_buffer{};
    std::size_t value_count = 0;

    Plan() = default;
    Plan(Plan&&) noexcept = default;
    Plan& operator=(Plan&&) noexcept = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    // The values for parameters ?1 to ?value_count, in order.
    std::span<const prepared::Value> values() const { return {values_buffer.data(), value_count}; }
    // Frees the text; safe to call twice.
    void deinit();
};

// Validates the request and builds its SQL and values: one of the errors in
// the order above, or OutOfMemory.
Result<Plan> plan(const Request& request);

// 8 × k (saturating), raised to at least 64 and lowered to at most 4096.
std::uint32_t defaultCandidateCount(std::uint32_t k);

// 1 to 128 bytes; an ASCII letter or "_" first, then ASCII letters, digits or
// "_"; not starting with "__quend_" or "sqlite_" in any letter case.
// Otherwise InvalidIdentifier.
Status validateIdentifier(std::string_view name);

// Without a metadata table: no id column and no columns. With one: 1 to 16
// columns, a table name other than vec_table (ASCII case folded), and every
// name (table, id column or "id", columns) a valid identifier. Any failure
// is InvalidMetadata.
Status validateMetadata(const Request& request);

} // namespace quend::search_api
