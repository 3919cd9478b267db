#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "platform/io.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::io {
namespace {

// A rename that never replaces: onto a free name it moves the file, onto a
// taken one it fails with PathAlreadyExists and leaves both files as they
// were; a missing source is FileNotFound.
TEST(IoRename, NoReplaceNeverOverwrites) {
    support::ScratchDir tmp;
    Runtime rt;
    auto dir = rt.openDir(nullptr, tmp.path().c_str());
    ASSERT_TRUE(dir.ok());
    support::writeFile(tmp.pathOf("a"), "first");
    support::writeFile(tmp.pathOf("b"), "second");

    auto taken = rt.renameNoReplace(&*dir, "a", &*dir, "b");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error(), Error::PathAlreadyExists);
    EXPECT_EQ(support::readFile<std::string>(tmp.pathOf("a")), "first");
    EXPECT_EQ(support::readFile<std::string>(tmp.pathOf("b")), "second");

    ASSERT_TRUE(rt.renameNoReplace(&*dir, "a", &*dir, "c").ok());
    EXPECT_FALSE(support::fileExists(tmp.pathOf("a")));
    EXPECT_EQ(support::readFile<std::string>(tmp.pathOf("c")), "first");

    auto missing = rt.renameNoReplace(&*dir, "a", &*dir, "d");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), Error::FileNotFound);
}

} // namespace
} // namespace quend::io
