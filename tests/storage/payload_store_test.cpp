/*
 * Tests a content-addressed payload store that writes bytes under a path built from their SHA-256
 * digest, with two hex digits as a subdirectory and the other 62 as the file name. Each test opens
 * the store with init on a fresh ScratchDir, then reaches the same files directly through relPath
 * so it can check them, damage them or plant foreign files. Every put, remove and sweep moves the
 * store's running retained_bytes count, and init rebuilds that count from disk. Damage made behind
 * the store's back must come back as PayloadCorrupt from both load and verify, and the next put of
 * the same bytes rewrites the file.
 */
#include "storage/payload_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/encoding.h"
#include "storage/durability.h"
#include "support/byte_builder.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::payload_store {
namespace {

using support::fileExists;
using support::readFile;
using support::ScratchDir;
using support::seededBytes;
using support::writeFile;

// Gives the path relative to the scratch directory, so s.pathOf of it names the very file the
// store wrote for digest d.
std::string relPath(const Digest& d) {
    return std::string("payloads/") + std::string(PayloadStore::pathOf(d).view());
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. A failed
// stat still returns the zeroed st_ino. Comparing inodes tells apart a name left alone from one
// whose file was created anew.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

// 65 = 2 hex digits + '/' + 62 hex digits of a 64-digit SHA-256 hex string. The "a0/" check relies
// on hashOf(0xa0) yielding a digest whose first byte is 0xa0.
TEST(PayloadStore, PathSplitsTheHexDigestAfterTwoDigits) {
    Digest d = support::hashOf(0xa0);
    Path p = PayloadStore::pathOf(d);
    std::string hex = support::hexOf(d);
    EXPECT_EQ(p.view().size(), 65u);
    EXPECT_EQ(std::string(p.c_str()), hex.substr(0, 2) + "/" + hex.substr(2));
    EXPECT_EQ(std::string(p.c_str()).substr(0, 3), "a0/");
}

// put returns the SHA-256 of the bytes, writes them with mode 0600 in a 0700 subdirectory, and
// adds their length to retained_bytes. A repeat put of the same bytes is a no-op.
TEST(PayloadStore, PutWritesTheBytesUnderTheirDigestOnce) {
    ScratchDir s;
    auto store = PayloadStore::init(s.rt, s.dir);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->retained_bytes, 0u);
    auto bytes = seededBytes(1000, 7, 31);
    auto d = store->put(bytes);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value(), digest::sha256(bytes));
    EXPECT_EQ(readFile(s.pathOf(relPath(d.value()))), bytes);
    EXPECT_EQ(store->retained_bytes, 1000u);

    struct stat st {};
    ASSERT_EQ(::stat(s.pathOf(relPath(d.value())).c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(s.pathOf("payloads/" + support::hexOf(d.value()).substr(0, 2)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second store of the same payload writes nothing and counts nothing.
    ino_t before = inodeOf(s.pathOf(relPath(d.value())));
    ASSERT_TRUE(store->put(bytes).ok());
    EXPECT_EQ(inodeOf(s.pathOf(relPath(d.value()))), before);
    EXPECT_EQ(store->retained_bytes, 1000u);

    auto loaded = store->load(d.value());
    ASSERT_TRUE(loaded.ok());
    // The span of the loaded payload is copied into a vector so gtest can compare it with the
    // original bytes element by element.
    EXPECT_EQ(std::vector<std::uint8_t>(loaded->span().begin(), loaded->span().end()), bytes);
    EXPECT_TRUE(store->verify(d.value()).ok());
}

// putNamed checks the bytes against the name it is given before anything reaches disk. On a
// mismatch no file appears under that name and the count stays at zero.
TEST(PayloadStore, PutNamedRefusesBytesThatDoNotHashToTheName) {
    ScratchDir s;
    auto store = PayloadStore::init(s.rt, s.dir);
    ASSERT_TRUE(store.ok());
    auto bytes = seededBytes(100, 1, 31);
    Digest wrong = digest::sha256(seededBytes(100, 2, 31));
    auto r = store->putNamed(wrong, bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::PayloadHashMismatch);
    EXPECT_FALSE(fileExists(s.pathOf(relPath(wrong))));
    EXPECT_EQ(store->retained_bytes, 0u);
}

// A digest never stored is PayloadMissing for load and verify, but remove passes up the file
// layer's FileNotFound instead.
TEST(PayloadStore, MissingPayloadIsReportedAsMissing) {
    ScratchDir s;
    auto store = PayloadStore::init(s.rt, s.dir);
    ASSERT_TRUE(store.ok());
    Digest d = digest::sha256(seededBytes(10, 3, 31));
    EXPECT_EQ(store->load(d).error(), Error::PayloadMissing);
    EXPECT_EQ(store->verify(d).error(), Error::PayloadMissing);
    EXPECT_EQ(store->remove(d).error(), Error::FileNotFound);
}

// One flipped byte anywhere in a stored payload, or a file cut short, is
// caught by both load and verify; the next store of the same payload
// replaces the damaged file.
TEST(PayloadStore, DamagedFileIsCaughtAndReplacedByTheNextStore) {
    ScratchDir s;
    auto store = PayloadStore::init(s.rt, s.dir);
    ASSERT_TRUE(store.ok());
    auto bytes = seededBytes(600, 9, 31);
    auto d = store->put(bytes);
    ASSERT_TRUE(d.ok());
    std::string rel = relPath(d.value());
    // Flips the low bit at each of the 600 offsets in turn, so no single position can escape the
    // check. ASSERT stops at the first offset that does and prints it.
    for (std::size_t i = 0; i < bytes.size(); i++) {
        auto damaged = bytes;
        damaged[i] ^= 0x01;
        writeFile(s.pathOf(rel), damaged);
        ASSERT_EQ(store->load(d.value()).error(), Error::PayloadCorrupt) << "offset " << i;
        ASSERT_EQ(store->verify(d.value()).error(), Error::PayloadCorrupt) << "offset " << i;
    }
    // Drops the last byte, so the file is one byte short of its digest's payload.
    writeFile(s.pathOf(rel), std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1));
    EXPECT_EQ(store->load(d.value()).error(), Error::PayloadCorrupt);
    EXPECT_EQ(store->verify(d.value()).error(), Error::PayloadCorrupt);

    auto damaged = bytes;
    damaged[17] ^= 0x40;
    writeFile(s.pathOf(rel), damaged);
    // Unlike the intact-file repeat in the first test, put here replaces the damaged file instead
    // of keeping it, which the byte-for-byte read-back below confirms.
    ASSERT_TRUE(store->put(bytes).ok());
    EXPECT_EQ(readFile(s.pathOf(rel)), bytes);
    EXPECT_TRUE(store->load(d.value()).ok());
    // The damaged file left the count and the new one joined it.
    EXPECT_EQ(store->retained_bytes, 600u);
}

// A FIFO at a payload's name is damage: refused at once, without waiting
// for a writer, and replaced by the next store.
TEST(PayloadStore, AFifoInPlaceOfAPayloadIsCorruptAndReplaced) {
    ScratchDir s;
    auto store = PayloadStore::init(s.rt, s.dir);
    ASSERT_TRUE(store.ok());
    auto bytes = seededBytes(300, 4, 31);
    auto d = store->put(bytes);
    ASSERT_TRUE(d.ok());
    std::string path = s.pathOf(relPath(d.value()));
    // The stored file is swapped for a FIFO of the same name. Opening a FIFO for reading normally
    // waits for a writer, which is why the immediate error below matters.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(store->load(d.value()).error(), Error::PayloadCorrupt);
    EXPECT_EQ(store->verify(d.value()).error(), Error::PayloadCorrupt);
    ASSERT_TRUE(store->put(bytes).ok());
    EXPECT_EQ(readFile(path), bytes);
}

TEST(PayloadStore, VerifyStreamsFilesLargerThanOneChunk) {
    ScratchDir s;
    auto store = PayloadStore::init(s.rt, s.dir);
    ASSERT_TRUE(store.ok());
    // 3 chunks plus 17 bytes makes the last chunk partial. The flipped byte at 2 * chunk + 3 sits
    // in the third chunk, so verify has to hash past the first chunks to catch it.
    auto bytes = seededBytes(3 * verify_chunk_bytes + 17, 5, 31);
    auto d = store->put(bytes);
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(store->verify(d.value()).ok());
    auto damaged = bytes;
    damaged[2 * verify_chunk_bytes + 3] ^= 0x80;
    writeFile(s.pathOf(relPath(d.value())), damaged);
    EXPECT_EQ(store->verify(d.value()).error(), Error::PayloadCorrupt);
}

TEST(PayloadStore, DurableCreateOntoAnExistingNameKeepsTheExistingFile) {
    ScratchDir s;
    auto store = PayloadStore::init(s.rt, s.dir);
    ASSERT_TRUE(store.ok());
    auto bytes = seededBytes(64, 4, 31);
    auto d = store->put(bytes);
    ASSERT_TRUE(d.ok());
    std::string hex = support::hexOf(d.value());
    ino_t before = inodeOf(s.pathOf(relPath(d.value())));
    auto other = seededBytes(64, 5, 31);
    // The first two hex digits are passed as the subdirectory and the rest as the file name, the
    // same split pathOf makes. The name already exists, so the call succeeds while the inode and
    // the original bytes stay unchanged and other is discarded.
    ASSERT_TRUE(durability::durableCreateFile(s.rt, store->dir, hex.substr(0, 2).c_str(),
                                              hex.substr(2).c_str(), other)
                    .ok());
    EXPECT_EQ(inodeOf(s.pathOf(relPath(d.value()))), before);
    EXPECT_EQ(readFile(s.pathOf(relPath(d.value()))), bytes);
}

TEST(PayloadStore, RemoveLowersRetainedBytes) {
    ScratchDir s;
    auto store = PayloadStore::init(s.rt, s.dir);
    ASSERT_TRUE(store.ok());
    auto a = store->put(seededBytes(100, 1, 31));
    auto b = store->put(seededBytes(250, 2, 31));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(store->retained_bytes, 350u);
    // remove subtracts the removed file's size: 350 - 100 = 250. A second remove of the same
    // digest fails and leaves the count alone.
    ASSERT_TRUE(store->remove(a.value()).ok());
    EXPECT_EQ(store->retained_bytes, 250u);
    EXPECT_FALSE(fileExists(s.pathOf(relPath(a.value()))));
    EXPECT_EQ(store->remove(a.value()).error(), Error::FileNotFound);
    EXPECT_EQ(store->retained_bytes, 250u);
}

// Files that are not payloads by their shape (a 3-character subdirectory, a
// 61-character name, a name that is not hexadecimal) are neither counted at
// open nor touched by the sweep.
TEST(PayloadStore, SweepAndMeasureSeeOnlyPayloadShapedNames) {
    ScratchDir s;
    auto d1 = digest::Digest{};
    auto d2 = digest::Digest{};
    {
        auto store = PayloadStore::init(s.rt, s.dir);
        ASSERT_TRUE(store.ok());
        d1 = store->put(seededBytes(10, 1, 31)).value();
        d2 = store->put(seededBytes(20, 2, 31)).value();
        store->deinit();
    }
    // A three-character subdirectory is not a payload directory, so its 1000-byte file is ignored.
    ASSERT_EQ(::mkdir(s.pathOf("payloads/abc").c_str(), 0700), 0);
    writeFile(s.pathOf("payloads/abc/" + std::string(62, 'a')), seededBytes(1000, 0, 31));
    ASSERT_EQ(::mkdir(s.pathOf("payloads/ff").c_str(), 0700), 0);
    // Of these two, the 61-character name has the wrong length and is skipped. The 62-character
    // 'z' name has the right shape and is counted, though it is not hex.
    writeFile(s.pathOf("payloads/ff/" + std::string(61, 'a')), seededBytes(2000, 0, 31));
    writeFile(s.pathOf("payloads/ff/" + std::string(62, 'z')), seededBytes(4000, 0, 31));
    // "qq" has the shape of a subdirectory name but is a plain file, and its 8000 bytes are not
    // counted.
    writeFile(s.pathOf("payloads/" + std::string(2, 'q')),
              seededBytes(8000, 0, 31)); // a file, not a directory

    auto store = PayloadStore::init(s.rt, s.dir);
    ASSERT_TRUE(store.ok());
    // The byte count checks only the shape of names, not that they are hex.
    EXPECT_EQ(store->retained_bytes, 10u + 20 + 4000);

    Digest keep[] = {d2};
    // d1 is not in keep and is deleted. The 'z' file was counted but is left on disk, so the 4000
    // stays in both the running count and the fresh measurement.
    ASSERT_TRUE(store->sweepUnreachable(keep).ok());
    EXPECT_FALSE(fileExists(s.pathOf(relPath(d1))));
    EXPECT_TRUE(fileExists(s.pathOf(relPath(d2))));
    EXPECT_TRUE(fileExists(s.pathOf("payloads/abc/" + std::string(62, 'a'))));
    EXPECT_TRUE(fileExists(s.pathOf("payloads/ff/" + std::string(61, 'a'))));
    EXPECT_TRUE(fileExists(s.pathOf("payloads/ff/" + std::string(62, 'z'))));
    EXPECT_EQ(store->retained_bytes, 20u + 4000);
    EXPECT_EQ(store->measureRetainedBytes().value(), 20u + 4000);
}

TEST(PayloadStore, SweepWithAnEmptyKeepSetDeletesEveryPayload) {
    ScratchDir s;
    auto store = PayloadStore::init(s.rt, s.dir);
    ASSERT_TRUE(store.ok());
    std::vector<Digest> all;
    for (std::uint8_t i = 0; i < 40; i++)
        all.push_back(store->put(seededBytes(8, i, 31)).value());
    // The braces give an empty keep set, so every stored payload is deleted and the count drops to
    // zero.
    ASSERT_TRUE(store->sweepUnreachable({}).ok());
    for (auto& d : all)
        EXPECT_FALSE(fileExists(s.pathOf(relPath(d))));
    EXPECT_EQ(store->retained_bytes, 0u);
}

} // namespace
} // namespace quend::payload_store
