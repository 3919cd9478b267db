// One simulated member's journal: durable writes in their encoded form.
//
// Records are appended as the bytes the host would put on disk (one encoded
// durable write each) and become durable only at sync. A crash keeps every
// synced record plus a prefix of the unsynced tail chosen by the caller, the
// way a file system may have written some of a file's unsynced pages in
// order. Restart replays the surviving records in order. The journal never
// reorders, rewrites or drops a synced record.
//
// Configuration boundaries, as the node's journal keeps them in its
// MANIFEST: moving to a new configuration seals what was written so far
// (every record before the boundary becomes durable) and records the stop
// slot that ended the old configuration. Records behind a boundary stay out
// of the new configuration's durable state (trim anchors excepted), and
// their commit writes count only for slots at or below that stop slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quend::sim {

struct MemJournal {
    std::vector<uint8_t> bytes;    // all records back to back
    std::vector<uint32_t> offsets; // record i spans offsets[i] .. offsets[i + 1] (or the end)
    size_t synced = 0;             // records [0, synced) are durable
    struct Boundary {
        size_t first_record; // of the configuration that followed
        uint64_t stop_slot;  // where the configuration before it ended
    };
    std::vector<Boundary> boundaries; // in record order
    uint64_t configuration_id = 0;    // of the records after the last boundary

    static constexpr uint64_t no_boundary = std::numeric_limits<uint64_t>::max();

    void clear() {
        bytes.clear();
        offsets.clear();
        synced = 0;
        boundaries.clear();
        configuration_id = 0;
    }
    size_t size() const { return offsets.size(); }
    size_t unsynced() const { return offsets.size() - synced; }

    void append(const uint8_t* data, size_t n) {
        offsets.push_back(static_cast<uint32_t>(bytes.size()));
        bytes.insert(bytes.end(), data, data + n);
    }
    void sync() { synced = offsets.size(); }

    // The move to `id`, its predecessor having ended at `stop_slot`; the
    // configuration the journal already has is a no-op.
    void beginConfiguration(uint64_t id, uint64_t stop_slot) {
        if (id == configuration_id) return;
        sync();
        boundaries.push_back({offsets.size(), stop_slot});
        configuration_id = id;
    }
    // The first record of the current configuration.
    size_t currentStart() const { return boundaries.empty() ? 0 : boundaries.back().first_record; }
    // The highest slot for which record i's commit counts.
    uint64_t commitThrough(size_t i) const {
        for (const Boundary& b : boundaries)
            if (i < b.first_record) return b.stop_slot;
        return no_boundary;
    }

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
