// The write guard: what application SQL may do on a connection whose
// transaction, log and image the system owns.
//
// Two checks. The authorizer runs while SQLite compiles each statement and
// reads the guard's scope every time: in the internal scope everything
// passes; in the application scope it refuses transaction control,
// savepoints, attach and detach (the node's own transaction must neither end
// nor nest), checkpoints, pragmas that would change how the image is written
// or a process-wide directory (when given a value), and any name with the
// reserved prefix of the internal tables. Pragma names compare exactly, with
// ASCII letters folded. The capture contract then runs after application SQL
// and before the commit, for what an authorizer cannot see: the transaction
// still open, the frame-counter hook still ours, the page size and the WAL
// journal mode unchanged.
//
// The guard holds only its scope; the node owns it and must keep it alive
// while it is installed on a connection.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "sqlite/core.h"

namespace quend::guard {

enum class Scope : std::uint8_t {
    internal = 0,    // SQL the system runs itself
    application = 1, // SQL an application sent
};

// The authorizer's answers, as SQLite expects them (SQLITE_OK, SQLITE_DENY).
enum class Decision : int { allow = 0, deny = 1 };

// The prefix of the system's internal tables ("__quend_meta", ...).
inline constexpr std::string_view reserved_prefix = "__quend_";

// Refused in the application scope with or without a value.
inline constexpr std::array<std::string_view, 1> checkpoint_pragmas = {"wal_checkpoint"};

// Refused in the application scope when given a value, allowed when only
// read. The last two change a directory for the whole process.
inline constexpr std::array<std::string_view, 11> write_denied_pragmas = {
    "wal_autocheckpoint",   "mmap_size",    "page_size",    "query_only",      "auto_vacuum",
    "synchronous",          "journal_mode", "locking_mode", "writable_schema", "temp_store_directory",
    "data_store_directory",
};

struct Guard {
    Scope scope = Scope::internal;

    // Installs authorize on `db` with this guard as its context.
    void install(sqlite::core::Db& db);

    // The authorizer. `context` is the Guard; arg1 and arg2 are SQLite's
    // action arguments (null when absent).
    static Decision authorize(void* context, int action, const char* arg1, const char* arg2,
                              const char* db_name, const char* trigger_or_view);
};

// True when `name` (NUL-terminated; null is absent) begins with
// reserved_prefix in any letter case.
bool namesReserved(const char* name);

// True when a journal mode as "pragma journal_mode" reads it is exactly the
// three letters "wal" in any letter case.
bool journalModeIsWal(std::string_view mode);

// After application SQL ran inside the node's transaction: the transaction is
// still open, the frame-counter hook still counts into `committed_frames`
// (reinstalled either way), the page size is `expected_page_size` and the
// journal mode reads "wal" in any case. CaptureContractViolated otherwise, or
// the error of a query it ran.
Status verifyCaptureContract(sqlite::core::Db& db, std::uint32_t expected_page_size,
                             std::uint32_t* committed_frames);

} // namespace quend::guard
