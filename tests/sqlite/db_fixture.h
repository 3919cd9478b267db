// Connections for the SQLite-layer tests: a database file in a scratch
// directory set up as the node sets up its live connection (WAL, automatic
// checkpoints off), and one-line readers of a query's first value. A query
// that fails fails the test instead of reading as zero.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "sqlite/core.h"
#include "support/scratch_dir.h"

namespace quend {
// Failures print the error's name rather than its bytes.
inline void PrintTo(Error e, std::ostream* os) { *os << errorName(e); }
} // namespace quend

namespace quend::sqlite::test {

using core::Db;
using core::StepOutcome;
using core::Stmt;

inline Db openOrFail(const std::string& path, std::uint64_t mmap_size = 0, bool read_only = false) {
    auto r = Db::openWithOptions(path.c_str(), mmap_size, read_only);
    if (!r.ok()) {
        ADD_FAILURE() << "cannot open " << path << ": " << errorName(r.error());
        return Db();
    }
    return std::move(r.value());
}

inline void execOrFail(Db& db, const char* sql) {
    auto s = db.exec(sql);
    if (!s.ok()) ADD_FAILURE() << sql << ": " << errorName(s.error()) << " " << db.errmsg();
}

// WAL mode with automatic checkpoints off, as the live connection runs.
inline Db openWal(const std::string& path) {
    Db db = openOrFail(path);
    if (!db.isOpen()) return db;
    execOrFail(db, "pragma page_size = 4096");
    execOrFail(db, "pragma journal_mode = wal");
    execOrFail(db, "pragma wal_autocheckpoint = 0");
    return db;
}

// `sql` prepared and stepped once: a statement on its first row, or a
// finalized one (handle null) when it gave no row or failed.
inline Stmt firstRow(Db& db, const char* sql) {
    auto s = db.prepare(sql);
    if (!s.ok()) {
        ADD_FAILURE() << sql << ": " << errorName(s.error()) << " " << db.errmsg();
        return Stmt();
    }
    auto step = s->step();
    if (!step.ok() || *step == StepOutcome::done) {
        ADD_FAILURE() << sql << ": " << (step.ok() ? "no row" : errorName(step.error())) << " "
                      << db.errmsg();
        return Stmt();
    }
    return std::move(s.value());
}

inline std::string firstText(Db& db, const char* sql) {
    Stmt s = firstRow(db, sql);
    return s.handle == nullptr ? "<none>" : std::string(s.columnText(0));
}

inline std::int64_t firstInt(Db& db, const char* sql) {
    Stmt s = firstRow(db, sql);
    return s.handle == nullptr ? -1 : s.columnInt64(0);
}

} // namespace quend::sqlite::test
