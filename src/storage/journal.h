// The journal: a member's durable record of its consensus state.
//
// Every durable write the consensus state machine hands its host (promise,
// accept, commit, trim anchor) is appended as one record to the active
// segment of "consensus"; the host syncs the journal before it confirms
// those writes durable. A full segment (16384 records) is sealed and listed
// in "consensus/MANIFEST", which also names the active segment and carries
// the journal's summary values. On open the journal is replayed into the
// consensus durable state.
//
// Configuration boundary: when the node moves to a new configuration it
// records in the MANIFEST the new configuration and, for every segment
// written before, the stop-sign slot that ended the old one; the active
// segment is sealed first, so the boundary falls between segments. Records
// behind a boundary stay out of the new configuration's consensus state
// (its trim anchors excepted, which the move carries over), and their
// commit writes count only for slots at or below that stop sign: replay,
// iterate and serveRange all read the journal through this rule.
//
// Crash ordering: every step moves the directory from one state that the
// next open repairs to another. A new journal is built whole in a temporary
// directory and renamed into place; rotation seals, publishes the MANIFEST,
// then creates the next segment (header synced before the directory);
// trim-through publishes before it deletes. Open sweeps unlisted segments,
// adopts an active segment that was sealed but not yet listed, creates a
// missing or header-less one where only a rotation's crash could have left
// it, and cuts a torn tail. Nothing confirmed durable is ever cut: a journal
// that falls short of what its caller's applied state shows was synced is
// refused before open changes anything.
//
// Never: append to a sealed segment, hand out a record whose checksum was
// not verified, or rewrite a sealed segment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/cursor.h"
#include "base/result.h"
#include "codec/digest.h"
#include "paxos/src/protocol.h"
#include "paxos/src/replicated_log.h"
#include "paxos/src/types.h"
#include "platform/io.h"
#include "storage/manifest.h"
#include "storage/segment.h"

namespace quend::journal {

using DurableState = replicated_log::ReplicatedLog::DurableState;

inline constexpr char directory_name[] = "consensus";
// A journal is built here and renamed to "consensus" once complete; a
// directory of this name found at open is an interrupted creation.
inline constexpr char creating_directory_name[] = ".consensus-creating";

// "%016llx.qdj" of the segment's first slot, NUL-terminated.
using SegmentName = std::array<char, 21>;
SegmentName segmentName(std::uint64_t slot);

struct ReplayInfo {
    std::uint64_t record_count = 0;
    std::uint64_t next_sequence = 1;
};

struct Stats {
    std::uint64_t segment_count = 0; // sealed segments + the active one
    std::uint64_t journal_bytes = 0;
};

// What the caller's own durable state shows the journal held, synced,
// before this open: the slot of the applied anchor or of the TRIM file's
// decision (each written only after the journal was synced), and how many
// accepts of transaction batches above the anchor the image's own log
// proves (every commit of it but the last had its accept synced). Open
// repairs a crash (cuts a torn tail, creates a missing or header-less
// active segment) only where the repair loses none of that; otherwise it
// refuses, StateMismatch or CorruptJournal, and changes nothing.
struct Expected {
    std::uint64_t synced_slot = 0;
    std::uint64_t batch_floor = 0;   // accepts of slots above this count
    std::uint64_t batch_accepts = 0; // at least this many
};

// Receives one commit write found by serveRange; an error stops the walk
// and is returned.
using ServeFn = Status (*)(void* ctx, std::uint64_t slot, const types::Entry& entry);

class Journal {
  public:
    // A new journal in `data_dir`/"consensus".
    static Result<Journal> create(io::Runtime& rt, const io::Fd& data_dir, U128 database_id);
    // Opens and replays an existing journal into `state`. A missing
    // "consensus" directory is FileNotFound (the caller then decides).
    static Result<Journal> open(io::Runtime& rt, const io::Fd& data_dir, U128 database_id,
                                DurableState& state, ReplayInfo* info, const Expected& expected = {});

    Journal(Journal&&) = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // One record per write, in order, rotating the active segment when it
    // is full; nothing is synced.
    Status appendWrites(std::span<const types::Write> writes);
    // Every write appended before it is durable when it returns.
    Status sync();
    // Writes were appended since the last sync returned (a rotation's seal
    // may have made them durable already; a sync then costs little).
    bool hasUnsyncedWrites() const { return unsynced_; }
    // Moves the journal to `configuration_id`, whose log continues an
    // earlier one that ended at its stop sign in `stop_slot` (or, after a
    // state transfer, at the installed slot): seals the active segment when
    // it holds records, puts every segment written so far behind the
    // boundary, and publishes the MANIFEST. The records before it become
    // durable with the seal. The configuration the journal already has is a
    // no-op (a retried move); a lower one is BadParam.
    Status beginConfiguration(std::uint64_t configuration_id, std::uint64_t stop_slot);
    // Names the configuration of a journal that does not know its own (a
    // new one, or one whose MANIFEST predates boundaries) and publishes the
    // MANIFEST at once: a journal that forgot its configuration in a crash
    // would later take a newer identity's, and fold the records of the
    // configuration it was written in into that one. No-op when known.
    Status noteConfiguration(std::uint64_t configuration_id);
    void noteChosen(std::uint64_t slot);
    void noteTrimAnchor(std::uint64_t decision_slot, std::uint64_t through_slot,
                        const digest::Digest& history_hash);
    Status publishManifest();
    // Drops the sealed segments wholly at or below `floor`; true when any was.
    // A floor above the noted trimmed-through slot is BadParam and changes
    // nothing: the MANIFEST must never list a first segment that starts past
    // the trim, or the next open refuses it.
    Result<bool> trimThrough(std::uint64_t floor);

    class Iterator {
      public:
        // The next durable write, or nullopt at the current end of the journal.
        Result<std::optional<types::Write>> next();
        void close();

      private:
        friend class Journal;
        Iterator(Journal& j, std::uint64_t first) : journal_(&j), segment_first_(first) {}
        Result<std::optional<segment::Record>> nextRecord();

        Journal* journal_;
        std::optional<segment::Reader> reader_;
        std::uint64_t segment_first_;                          // first slot of the segment being read
        std::uint64_t commit_through_ = manifest::no_boundary; // of the segment being read
        std::uint64_t offset_ = segment::header_size;          // next record in it
        bool reading_active_ = false;
    };
    // The durable writes from the first sealed segment whose last slot is
    // at least `from_slot`, through the active segment as it grows. Behind a
    // boundary only the commit writes that count are given.
    Iterator iterate(std::uint64_t from_slot);

    // Passes every commit write with a slot in first .. first + count - 1
    // (saturating), in journal order, that count (see the boundary). Only the segments holding a commit of
    // the range are read; sealed segments already verified by this process
    // are not hashed again.
    Status serveRange(std::uint64_t first, std::uint64_t count, void* ctx, ServeFn fn);

    std::uint64_t retainedFirstSlot() const;
    Stats stats() const;
    void close();

    std::uint64_t generation() const { return generation_; }
    std::uint64_t configurationId() const { return configuration_id_; }
    std::uint64_t activeFirstSlot() const { return active_first_slot_; }
    std::uint64_t nextSequence() const { return next_sequence_; }
    std::uint64_t persisted() const { return persisted_; }
    std::uint64_t chosenHint() const { return chosen_hint_; }
    const protocol::Ballot& maxPromised() const { return max_promised_; }
    std::uint64_t trimDecisionSlot() const { return trim_decision_slot_; }
    std::uint64_t trimmedThrough() const { return trimmed_through_; }
    const digest::Digest& trimHistoryHash() const { return trim_history_hash_; }
    std::span<const manifest::SegmentEntry> segments() const { return {segments_.get(), segment_count_}; }
    const io::Fd& directory() const { return dir_; }
    // Bytes of a torn tail that open cut from the active segment.
    std::uint64_t cutAtOpen() const { return cut_at_open_; }

  private:
    Journal(io::Runtime& rt, U128 database_id) : rt_(&rt), database_id_(database_id) {}
    Status allocateTable();
    Status addSegment(const manifest::SegmentEntry& entry, bool verified, std::uint64_t commit_floor);
    Status createActive(const digest::Digest& previous);
    // Seals the active segment and lists it in memory (no active segment
    // after it); the caller publishes the MANIFEST and creates the next one.
    Result<digest::Digest> sealActive();
    Status rotate();
    Status sweepOrphans();
    Status adoptActive(DurableState& state, ReplayInfo& info);
    // StateMismatch, with a log line naming the slots, when the records
    // replayed so far fall short of `expected_`.
    Status checkExpected() const;
    Status replaySegment(std::uint32_t i, DurableState& state, ReplayInfo& info);
    Status replayRecord(const segment::Record& record, DurableState& state, ReplayInfo& info,
                        std::uint64_t& commit_floor, std::uint64_t commit_through);
    Status serveRecords(segment::Reader& reader, std::uint64_t first, std::uint64_t last, void* ctx,
                        ServeFn fn);
    std::size_t firstSegmentReaching(std::uint64_t slot) const;

    io::Runtime* rt_;
    io::Fd dir_;
    U128 database_id_;
    std::optional<segment::Writer> active_;
    std::uint64_t generation_ = 1;
    // Sealed segments in slot order, with room for one beyond the MANIFEST's
    // limit so that the publication that would exceed it can refuse.
    std::unique_ptr<manifest::SegmentEntry[]> segments_;
    std::unique_ptr<bool[]> verified_; // digest checked by this process since open
    // The lowest commit slot in each sealed segment (UINT64_MAX: none). A
    // commit can reach the journal after higher slots were written, so a
    // segment may hold commits below its first slot; serveRange reads a
    // segment only when this and its last slot say a commit of the range
    // can be in it.
    std::unique_ptr<std::uint64_t[]> commit_floor_;
    std::uint64_t active_commit_floor_ = UINT64_MAX;
    std::uint32_t segment_count_ = 0;
    std::uint64_t configuration_id_ = 0; // of the active segment's records; 0: not known
    std::uint64_t active_first_slot_ = 1;
    std::uint64_t next_sequence_ = 1;
    std::uint64_t persisted_ = 0;
    bool unsynced_ = false;
    std::uint64_t chosen_hint_ = 0;
    protocol::Ballot max_promised_{};
    std::uint64_t trim_decision_slot_ = 0;
    std::uint64_t trimmed_through_ = 0;
    digest::Digest trim_history_hash_{};
    std::uint64_t sealed_bytes_ = 0;
    // During open only.
    Expected expected_{};
    std::uint64_t batch_accepts_ = 0;
    std::uint64_t cut_at_open_ = 0;
};

} // namespace quend::journal
