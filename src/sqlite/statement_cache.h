// Prepared statements of one connection kept for reuse across calls, so that
// a repeated statement (a point read above all) pays SQLite's parser once
// instead of on every call.
//
// An entry is keyed by the exact bytes of the SQL text that was prepared and
// by the guard scope in force while it was prepared. The authorizer judges a
// statement while SQLite compiles it, so a statement prepared under one scope
// is never handed out under another, and one the authorizer refused never
// gets here. After a schema change SQLite recompiles a kept statement at its
// next first step, asking the authorizer again under the scope then in force,
// which the key makes the same one; its column count and names are current
// only after that step, which callers reading them first must allow for.
//
// A statement is out of the cache while it is on loan, so one text used twice
// at once gets a second statement. It comes back reset, holding no read
// transaction, and with its bindings cleared, keeping no pointer into a
// caller's bytes. At most `capacity` statements are kept, the least recently
// used going first; texts longer than max_sql_bytes are never kept. The owner
// clears the cache before it closes the connection: a statement left alive
// would keep the closed connection, its file and its locks alive with it.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quend::sqlite::statement_cache {

struct StatementCache {
    static constexpr std::size_t capacity = 16;
    static constexpr std::size_t max_sql_bytes = 2048;

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    StatementCache(StatementCache&& o) noexcept;
    StatementCache& operator=(StatementCache&& o) noexcept;
    ~StatementCache() { clear(); }

    // The statement kept for exactly `sql` under `scope`, taken out of the
    // cache; null when none is kept.
    sqlite3_stmt* take(std::uint8_t scope, std::string_view sql);
    // Resets `handle` (prepared from `sql` under `scope`) and clears its
    // bindings, then keeps it; a text too long to keep, or no room for the
    // entries, finalizes it instead. A full cache finalizes its least
    // recently used statement to make room.
    void keep(std::uint8_t scope, std::string_view sql, sqlite3_stmt* handle);
    // Finalizes every kept statement.
    void clear();
    std::size_t size() const;

    // Statements handed out again by take, for tests and benchmarks.
    std::uint64_t reuses = 0;

  private:
    struct Entry {
        sqlite3_stmt* handle = nullptr;
        std::uint64_t last_use = 0;
        std::uint32_t sql_len = 0;
        std::uint8_t scope = 0;
        std::array<char, max_sql_bytes> sql;
    };
    // Allocated at the first keep: a connection that never reuses anything
    // pays nothing.
    std::unique_ptr<std::array<Entry, capacity>> entries_;
    std::uint64_t clock_ = 0;
};

} // namespace quend::sqlite::statement_cache
