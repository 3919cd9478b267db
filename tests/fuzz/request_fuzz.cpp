// A member's client request reader on arbitrary bytes. The body is handed
// over in a buffer of exactly its size, as a plain frame's body arrives, so
// any read past it is a sanitizer report. A request read must be one the
// tree reader accepts too, with the same values, every string followed by
// its NUL; its typed-v1 values are then decoded as the server does.
//
// Build with tests/fuzz/build.sh (clang with libFuzzer; not part of the
// normal build) and run from an empty folder, e.g. build/fuzz/request_fuzz
// -dict=tests/fuzz/json.dict -max_len=8192 -max_total_time=600 -jobs=2
// -workers=2 corpus tests/fuzz/seeds; tests/fuzz/README has the rest.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "codec/json.h"
#include "server/server.h"

namespace {

using namespace quend;
using server::WireParam;

void require(bool ok) {
    if (!ok) std::abort();
}

void sameString(std::string_view read, std::optional<json::Value> tree) {
    require(tree && tree->kind() == json::Kind::string && tree->string().value() == read);
    require(read.data()[read.size()] == '\0');
}

void sameOptional(const std::optional<std::string_view>& read, const json::Object& root,
                  std::string_view name) {
    const auto tree = root.find(name);
    if (!read) {
        require(!tree || tree->isNull());
        return;
    }
    sameString(*read, tree);
}

void sameParam(const WireParam& p, const json::Value& tree) {
    const json::Object o = tree.object().value();
    const auto t = o.find("t");
    require(t && t->kind() == json::Kind::string);
    if (p.type == WireParam::Type::integer && p.present) require(o.find("i")->i64().value() == p.i);
    if (p.type == WireParam::Type::real && p.present)
        require(std::bit_cast<std::uint64_t>(o.find("r")->real().value()) ==
                std::bit_cast<std::uint64_t>(p.r));
    if ((p.type == WireParam::Type::text || p.type == WireParam::Type::blob) && p.present)
        sameString(p.text(), o.find("v"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = wire::allocBytes(size);
    require(body.ok());
    if (size != 0) std::memcpy(body->data.get(), data, size);
    body->size = size;
    auto parsed = server::parseRequest(std::move(body.value()));
    if (!parsed.ok()) {
        require(parsed.error() == Error::MalformedJson);
        return 0;
    }
    const auto tree = json::Document::parseText({reinterpret_cast<const char*>(data), size});
    require(tree.ok());
    const json::Object root = tree->root();
    const server::Request& r = parsed.value()->request;
    sameString(r.op, root.find("op"));
    sameOptional(r.sql, root, "sql");
    sameOptional(r.format, root, "format");
    sameOptional(r.text, root, "text");
    if (r.session) require(root.find("session")->u64().value() == *r.session);
    if (r.node_id) require(root.find("node_id")->u32().value() == *r.node_id);
    if (r.text_weight)
        require(std::bit_cast<std::uint64_t>(root.find("text_weight")->real().value()) ==
                std::bit_cast<std::uint64_t>(*r.text_weight));
    if (r.metadata_columns) {
        const json::Array columns = root.find("metadata_columns")->array().value();
        std::size_t i = 0;
        for (auto it = columns.begin(); it != columns.end() && i < r.metadata_columns->size(); ++it, ++i)
            sameString((*r.metadata_columns)[i], *it);
        require(i == r.metadata_columns->size());
    }
    if (r.params) {
        const json::Array params = root.find("params")->array().value();
        require(params.size() == r.params->size());
        std::size_t i = 0;
        for (auto it = params.begin(); it != params.end(); ++it)
            sameParam((*r.params)[i++], *it);
        Arena arena;
        (void)server::decodeWireParams(arena, *r.params);
    }
    if (r.param_batch) {
        const json::Array rows = root.find("param_batch")->array().value();
        require(rows.size() == r.param_batch->size());
        std::size_t i = 0;
        for (auto row = rows.begin(); row != rows.end(); ++row) {
            const auto values = r.row((*r.param_batch)[i++]);
            const json::Array tree_values = (*row).array().value();
            require(tree_values.size() == values.size());
            std::size_t j = 0;
            for (auto it = tree_values.begin(); it != tree_values.end(); ++it)
                sameParam(values[j++], *it);
            Arena arena;
            (void)server::decodeWireParams(arena, values);
        }
    }
    return 0;
}
