// A local node in a scratch directory, and reads of its image behind the
// node's back, for the node's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "node/node.h"
#include "support/scratch_dir.h"

namespace quend::node::testing {

class NodeTest : public ::testing::Test {
  protected:
    support::ScratchDir scratch;
    std::string path = scratch.pathOf("data");

    OpenOptions localOptions() const {
        OpenOptions o;
        o.directory = path;
        o.node_id = 1;
        return o;
    }

    std::unique_ptr<Node> openLocal() {
        auto n = Node::open(scratch.rt, localOptions());
        EXPECT_TRUE(n.ok()) << errorName(n.error());
        return n.ok() ? std::move(n).value() : nullptr;
    }

    static void write(Node& n, const char* sql) {
        auto r = n.exec(sql);
        ASSERT_TRUE(r.ok()) << errorName(r.error()) << " " << std::string(n.savedError());
    }
};

// Copies what a rebuild needs (identity, journal, payloads) into `to`, so
// that opening it there materializes the image from the journal alone.
inline void copyForRebuild(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(to);
    for (const char* name : {"identity", "consensus", "payloads"})
        std::filesystem::copy(from + "/" + name, to + "/" + name, std::filesystem::copy_options::recursive);
}

// The first column of the first row of `sql` on a fresh connection to the
// image at `db_path`, as an integer; -1 when there is no row.
inline std::int64_t scalar(const std::string& db_path, const char* sql) {
    auto db = sqlite::core::Db::open(db_path.c_str());
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return -1;
    auto stmt = db.value().prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    if (!stmt.ok()) return -1;
    auto step = stmt.value().step();
    EXPECT_TRUE(step.ok());
    if (!step.ok() || step.value() != sqlite::core::StepOutcome::row) return -1;
    return stmt.value().columnInt64(0);
}

// The same on the node's live connection.
inline std::int64_t liveScalar(Node& n, const char* sql) {
    EXPECT_TRUE(n.db_open);
    auto stmt = n.db.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    if (!stmt.ok()) return -1;
    auto step = stmt.value().step();
    if (!step.ok() || step.value() != sqlite::core::StepOutcome::row) return -1;
    return stmt.value().columnInt64(0);
}

} // namespace quend::node::testing
