// One simulated member's journal: durable writes in their encoded form.
//
// Records are appended as the bytes the host would put on disk (one encoded
// durable write each) and become durable only at sync. A crash keeps every
// synced record plus a prefix of the unsynced tail chosen by the caller, the
// way a file system may have written some of a file's unsynced pages in
// order. Restart replays the surviving records in order. The journal never
// reorders, rewrites or drops a synced record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quend::sim {

struct MemJournal {
    std::vector<uint8_t> bytes;    // all records back to back
    std::vector<uint32_t> offsets; // record i spans offsets[i] .. offsets[i + 1] (or the end)
    size_t synced = 0;             // records [0, synced) are durable

    void clear() {
        bytes.clear();
        offsets.clear();
        synced = 0;
    }
    size_t size() const { return offsets.size(); }
    size_t unsynced() const { return offsets.size() - synced; }

    void append(const uint8_t* data, size_t n) {
        offsets.push_back(static_cast<uint32_t>(bytes.size()));
        bytes.insert(bytes.end(), data, data + n);
    }
    void sync() { synced = offsets.size(); }

    const uint8_t* record(size_t i, size_t* n) const {
        const size_t end = i + 1 < offsets.size() ? offsets[i + 1] : bytes.size();
        *n = end - offsets[i];
        return bytes.data() + offsets[i];
    }

    // Loses the unsynced tail except its first `kept` records.
    void crashKeeping(size_t kept) {
        const size_t keep = synced + (kept < unsynced() ? kept : unsynced());
        if (keep < offsets.size()) {
            bytes.resize(offsets[keep]);
            offsets.resize(keep);
        }
        synced = offsets.size();
    }
};

} // namespace quend::sim
