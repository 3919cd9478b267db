// Journal appends with a sync each, against the raw rate of the file system
// underneath: a 4 KiB append with fdatasync to a plain file in the same
// directory, measured in the same run. Rounds of the two alternate so that
// a change in the machine's load weighs on both alike.
//
// Usage: journal_bench [directory] (default /tmp); a scratch directory
// is made inside it and removed afterwards.
#include <fcntl.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/journal.h"

using namespace quend;

namespace {

constexpr double round_seconds = 1.0;
constexpr int rounds = 3;

double seconds(io::Runtime& rt, std::uint64_t since) { return double(rt.monotonicNanos() - since) / 1e9; }

// A typical write of the write path: the accept of a batch command.
types::Write batchAccept(std::uint64_t slot) {
    command::TransactionBatch b{};
    b.database_id = 7;
    b.batch_id = slot;
    b.base_data_slot = slot - 1;
    b.payload_bytes = 4096;
    b.transaction_count = 1;
    b.frame_count = 1;
    return types::Write::ofAccept(types::Entry::ofCommand(command::Command::ofBatch(b)), {1, 0, 1}, slot);
}

struct Rate {
    std::uint64_t ops = 0;
    double secs = 0;
    double perSecond() const { return secs > 0 ? double(ops) / secs : 0; }
};

bool rawRound(io::Runtime& rt, const io::Fd& file, std::uint64_t& offset, Rate& rate) {
    std::array<std::uint8_t, 4096> block{};
    block.fill(0x5a);
    std::uint64_t start = rt.monotonicNanos();
    while (seconds(rt, start) < round_seconds) {
        if (!rt.writeAll(file, block, offset).ok() || !rt.dataSync(file).ok()) return false;
        offset += block.size();
        rate.ops++;
    }
    rate.secs += seconds(rt, start);
    return true;
}

bool journalRound(io::Runtime& rt, journal::Journal& j, std::uint64_t& slot, Rate& rate) {
    std::uint64_t start = rt.monotonicNanos();
    while (seconds(rt, start) < round_seconds) {
        types::Write w = batchAccept(slot++);
        if (!j.appendWrites({&w, 1}).ok() || !j.sync().ok()) return false;
        rate.ops++;
    }
    rate.secs += seconds(rt, start);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string base = argc > 1 ? argv[1] : "/tmp";
    std::string tmpl = base + "/quend-journal-bench-XXXXXX";
    std::vector<char> path(tmpl.begin(), tmpl.end());
    path.push_back('\0');
    if (!::mkdtemp(path.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir_path = path.data();
    int status = 1;
    {
        io::Runtime rt;
        io::Fd dir = rt.openDir(nullptr, dir_path.c_str()).value();
        auto created = journal::Journal::create(rt, dir, 7);
        auto raw = rt.openFile(&dir, "raw", O_RDWR | O_CREAT | O_EXCL, 0600);
        if (!created.ok() || !raw.ok()) {
            std::fprintf(stderr, "setup failed\n");
        } else {
            journal::Journal& j = created.value();
            Rate raw_rate, journal_rate;
            std::uint64_t offset = 0, slot = 1;
            bool ok = true;
            for (int r = 0; r < rounds && ok; r++)
                ok = rawRound(rt, raw.value(), offset, raw_rate) && journalRound(rt, j, slot, journal_rate);
            if (ok) {
                double ratio = journal_rate.perSecond() / raw_rate.perSecond();
                std::printf("directory: %s\n", base.c_str());
                std::printf("raw 4 KiB append + fdatasync:        %10.0f /s (%llu ops)\n",
                            raw_rate.perSecond(), static_cast<unsigned long long>(raw_rate.ops));
                std::printf("journal append (accept) + sync:      %10.0f /s (%llu ops, %llu segments)\n",
                            journal_rate.perSecond(), static_cast<unsigned long long>(journal_rate.ops),
                            static_cast<unsigned long long>(j.stats().segment_count));
                std::printf("ratio journal / raw:                 %10.2f\n", ratio);
                status = 0;
            } else {
                std::fprintf(stderr, "an append or sync failed\n");
            }
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_path, ec);
    return status;
}
