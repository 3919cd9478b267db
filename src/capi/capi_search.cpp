// Hybrid search on a local handle: the C options are checked, turned into a
// planner request, planned into SQL with bound values, and run as an
// ordinary typed read. The checks here cover only what C can get wrong that
// the planner cannot see (byte lengths without bytes, a NULL column name, an
// enumeration value outside its range); everything else is the planner's,
// so a request is judged the same way locally and by a member.
#include "capi/capi.h"
#include "search/search_api.h"

namespace quend::capi {

namespace {

constexpr std::size_t max_search_bytes = 67108864;
constexpr std::size_t max_metadata_columns = 64;

std::optional<std::string_view> optionalText(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string_view(text);
}

int invalid(Handle& h, std::string_view text) {
    h.setCategorizedError(text, category_validation);
    return misuse_code;
}

} // namespace

} // namespace quend::capi

using namespace quend;

extern "C" {

QUENDALOG_API int quendalog_search(quendalog* db, const quendalog_search_options* options,
                                   quendalog_result** out_result) {
    if (db == nullptr || options == nullptr || out_result == nullptr) return capi::misuse_code;
    *out_result = nullptr;
    capi::Handle& h = *capi::fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    const quendalog_search_options& o = *options;

    if (o.text_length > capi::max_search_bytes || (o.text == nullptr && o.text_length != 0) ||
        o.embedding_length > capi::max_search_bytes || (o.embedding == nullptr && o.embedding_length != 0))
        return capi::invalid(h, "InvalidSearchBytes");
    if (o.metadata_column_count > capi::max_metadata_columns) return capi::invalid(h, "InvalidMetadata");
    std::array<std::string_view, capi::max_metadata_columns> columns;
    if (o.metadata_column_count != 0) {
        if (o.metadata_columns == nullptr) return capi::invalid(h, "InvalidMetadata");
        for (std::size_t i = 0; i < o.metadata_column_count; i++) {
            if (o.metadata_columns[i] == nullptr) return capi::invalid(h, "InvalidMetadata");
            columns[i] = o.metadata_columns[i];
        }
    }
    const int fusion = capi::enumNumber(o.fusion);
    if (fusion != QUENDALOG_SEARCH_RRF && fusion != QUENDALOG_SEARCH_DBSF)
        return capi::invalid(h, "invalid fusion");

    search_api::Request request;
    request.fts_table = capi::optionalText(o.fts_table);
    request.vec_table = capi::optionalText(o.vec_table);
    request.metadata_table = capi::optionalText(o.metadata_table);
    request.metadata_id_column = capi::optionalText(o.metadata_id_column);
    if (o.text != nullptr) request.text = std::string_view(static_cast<const char*>(o.text), o.text_length);
    if (o.embedding != nullptr)
        request.embedding =
            std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(o.embedding), o.embedding_length);
    request.text_weight = o.text_weight;
    request.vector_weight = o.vector_weight;
    request.k = o.k;
    if (o.has_candidate_count) request.candidate_count = o.candidate_count;
    request.metadata_columns = std::span<const std::string_view>(columns.data(), o.metadata_column_count);
    request.fusion = fusion == QUENDALOG_SEARCH_DBSF ? search_api::Fusion::dbsf : search_api::Fusion::rrf;

    auto plan = search_api::plan(request);
    if (!plan.ok()) return capi::mapError(h, plan.error());
    auto found =
        h.node->queryPreparedTypedWithLimits(plan.value().sql, plan.value().values(), node::QueryLimits{});
    if (!found.ok()) return capi::mapError(h, found.error());
    return capi::handOut(std::move(found.value()), out_result);
}

} // extern "C"
