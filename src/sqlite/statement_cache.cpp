/*
 * Stores prepared statements in a fixed array allocated at the first keep, each slot tagged with a
 * scope, the SQL bytes and a stamp from a running clock. take lends a statement out by nulling its
 * slot's handle, which frees the slot; keep stores one back, stamped anew; clear and the
 * destructor finalize what remains.
 */
#include "sqlite/statement_cache.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/invariant.h"

namespace quend::sqlite::statement_cache {

StatementCache::StatementCache(StatementCache&& o) noexcept
    : reuses(o.reuses), entries_(std::move(o.entries_)), clock_(o.clock_) {}

StatementCache& StatementCache::operator=(StatementCache&& o) noexcept {
    if (this != &o) {
        // This cache's own statements are finalized first, because replacing entries_ alone would
        // free the array and leave them unfinalized.
        clear();
        entries_ = std::move(o.entries_);
        reuses = o.reuses;
        clock_ = o.clock_;
    }
    return *this;
}

sqlite3_stmt* StatementCache::take(std::uint8_t scope, std::string_view sql) {
    if (!entries_ || sql.size() > max_sql_bytes) return nullptr;
    for (Entry& e : *entries_) {
        // A slot with a null handle is either free or on loan. Comparing the length first keeps
        // memcmp within the stored bytes.
        if (e.handle == nullptr || e.scope != scope || e.sql_len != sql.size()) continue;
        if (std::memcmp(e.sql.data(), sql.data(), sql.size()) != 0) continue;
        reuses++;
        return std::exchange(e.handle, nullptr);
    }
    return nullptr;
}

void StatementCache::keep(std::uint8_t scope, std::string_view sql, sqlite3_stmt* handle) {
    QD_ASSERT(handle != nullptr);
    // Its code repeats the last step's, which that step already reported.
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
    if (!entries_ && sql.size() <= max_sql_bytes)
        entries_.reset(new (std::nothrow) std::array<Entry, capacity>());
    if (!entries_ || sql.size() > max_sql_bytes) {
        sqlite3_finalize(handle);
        return;
    }
    // The search starts at slot 0 and takes the first free slot. If none is free it takes the one
    // with the smallest stamp, so stamps 7, 3 and 9 pick the second.
    Entry* slot = &(*entries_)[0];
    for (Entry& e : *entries_) {
        if (e.handle == nullptr) {
            slot = &e;
            break;
        }
        if (e.last_use < slot->last_use) slot = &e;
    }
    if (slot->handle != nullptr) sqlite3_finalize(slot->handle);
    slot->handle = handle;
    slot->last_use = ++clock_;
    slot->scope = scope;
    slot->sql_len = static_cast<std::uint32_t>(sql.size());
    if (!sql.empty()) std::memcpy(slot->sql.data(), sql.data(), sql.size());
}

void StatementCache::clear() {
    if (!entries_) return;
    for (Entry& e : *entries_)
        if (e.handle != nullptr) sqlite3_finalize(std::exchange(e.handle, nullptr));
}

std::size_t StatementCache::size() const {
    if (!entries_) return 0;
    std::size_t n = 0;
    for (const Entry& e : *entries_)
        n += e.handle != nullptr ? 1 : 0;
    return n;
}

} // namespace quend::sqlite::statement_cache
