// Opening and closing a node: the one order in which a data directory is
// locked, checked and brought back to a consistent state.
//
// The lock comes before any file is read or written, and the identity
// checks before the journal is touched, so a wrong or second opener changes
// nothing. The journal is replayed before the image is rebuilt from it, and
// the log is restored at the slot the image reached, so nothing is
// delivered twice. Every failure releases what was acquired so far: the
// node's destructor closes whatever it holds.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "node/node.h"
#include "platform/log.h"
#include "sqlite/wal_file.h"
#include "storage/applied_anchor.h"
#include "storage/chain.h"
#include "storage/durability.h"
#include "storage/history.h"

namespace quend::node {

namespace {

// Creates every missing directory of `path` with mode 0700. A directory
// made here has its parent synced at once: until then a power cut can drop
// its entry, and with it everything later promised inside it. One that
// already exists costs nothing more.
Status makeDirectories(io::Runtime& rt, const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); i++) {
        if (i != path.size() && path[i] != '/') continue;
        const std::string prefix = path.substr(0, i);
        auto made = rt.makeDir(nullptr, prefix.c_str(), 0700);
        if (!made.ok()) {
            if (made.error() != Error::PathAlreadyExists) return made.error();
            continue;
        }
        const std::size_t slash = prefix.rfind('/');
        const std::string parent = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : prefix.substr(0, slash);
        io::Fd parent_dir = QD_TRY_VALUE(rt.openDir(nullptr, parent.c_str()));
        QD_TRY(durability::directoryFsync(rt, parent_dir));
    }
    return okStatus();
}

// The rename that every durable replace relies on: over a file that is still
// open. A platform that refuses it cannot keep a data directory safe.
Status renameProbe(io::Runtime& rt, const io::Fd& dir) {
    (void)rt.unlink(&dir, probe_held_name);
    (void)rt.unlink(&dir, probe_spare_name);
    io::Fd held = QD_TRY_VALUE(rt.openFile(&dir, probe_held_name, O_RDWR | O_CREAT | O_TRUNC, 0666));
    { io::Fd spare = QD_TRY_VALUE(rt.openFile(&dir, probe_spare_name, O_RDWR | O_CREAT | O_TRUNC, 0666)); }
    if (!rt.rename(&dir, probe_spare_name, &dir, probe_held_name).ok()) {
        (void)rt.unlink(&dir, probe_spare_name);
        return Error::UnsupportedDurabilityPlatform;
    }
    held.reset();
    return rt.unlink(&dir, probe_held_name);
}

// Temporaries left by a durable replace that died before its rename, and
// scratch copies of the image left by a crash.
Status sweepLeftovers(io::Runtime& rt, const io::Fd& dir) {
    QD_TRY(durability::sweepTemporaries(rt, dir));
    QD_TRY(sweepScratch(rt, dir));
    auto registries = rt.openDir(&dir, registry::blob_directory);
    if (!registries.ok()) {
        if (registries.error() == Error::FileNotFound) return okStatus();
        return registries.error();
    }
    return durability::sweepTemporaries(rt, registries.value());
}

// What the node's own files show its journal held, synced, before this
// open: the slot of the applied anchor and of the TRIM file's decision
// (each written after a journal sync), and the commits in the image's WAL.
// Each of those but the last was made only after the accept of the one
// before was synced, and an anchor empties the WAL, so all but one stand for
// a synced accept of a batch above the anchor.
Result<journal::Expected> journalExpected(io::Runtime& rt, const io::Fd& dir, U128 database_id) {
    journal::Expected expected;
    auto consensus = rt.openDir(&dir, journal::directory_name);
    if (!consensus.ok()) {
        if (consensus.error() == Error::FileNotFound) return expected;
        return consensus.error();
    }
    if (auto anchor = applied_anchor::select(rt, consensus.value(), database_id)) {
        expected.synced_slot = anchor->global_slot;
        expected.batch_floor = anchor->global_slot;
    }
    const trim::State trim = QD_TRY_VALUE(trim::load(rt, consensus.value()));
    expected.synced_slot = std::max(expected.synced_slot, trim.decision_slot);
    auto wal = rt.openFile(&dir, image_wal_name, O_RDONLY);
    if (!wal.ok() && wal.error() != Error::FileNotFound) return wal.error();
    if (wal.ok()) {
        const std::uint64_t commits = QD_TRY_VALUE(sqlite::wal_file::countCommits(rt, wal.value()));
        expected.batch_accepts = commits > 0 ? commits - 1 : 0;
    }
    return expected;
}

// Whether "current.db" or its WAL holds any byte: applied state that only
// the journal can vouch for.
Result<bool> imageHoldsState(io::Runtime& rt, const io::Fd& dir) {
    for (const char* name : {image_name, image_wal_name}) {
        auto file = rt.openFile(&dir, name, O_RDONLY);
        if (!file.ok() && file.error() == Error::FileNotFound) continue;
        if (!file.ok()) return file.error();
        if (QD_TRY_VALUE(rt.size(file.value())) > 0) return true;
    }
    return false;
}

} // namespace

Result<std::unique_ptr<Node>> Node::open(io::Runtime& rt, const OpenOptions& options) {
    std::unique_ptr<Node> node(new (std::nothrow) Node);
    if (!node) return Error::OutOfMemory;
    node->io = &rt;
    QD_TRY(node->openSteps(options));
    return node;
}

Status Node::openSteps(const OpenOptions& options) {
    io::Runtime& rt = *io;

    // 1-2. Role and members.
    capabilities = options.role.capabilities();
    if (!capabilities.stores_log) return Error::RoleHasNoLocalStore;
    std::vector<std::uint32_t> ids = options.members;
    if (ids.empty()) {
        // A lone voter that never campaigns (a witness) could never elect
        // itself: such a configuration would choose nothing, ever.
        if (!capabilities.votes || !capabilities.campaigns) return Error::VotersRequired;
        ids.push_back(options.node_id);
    }
    if (ids.size() > max_members) return Error::TooManyMembers;
    std::sort(ids.begin(), ids.end());

    // 3-5. Directory, lock, rename probe.
    QD_TRY(makeDirectories(rt, options.directory));
    dir = QD_TRY_VALUE(rt.openDir(nullptr, options.directory.c_str()));
    if (::fchmod(dir.get(), 0700) != 0) return Error::PermissionChangeFailed;
    lock_file = QD_TRY_VALUE(rt.openFile(&dir, lock_name, O_RDWR | O_CREAT, 0666));
    auto locked = rt.lockExclusive(lock_file, false);
    if (!locked.ok()) return locked.error() == Error::WouldBlock ? Error::NodeLocked : locked.error();
    QD_TRY(sweepLeftovers(rt, dir));
    QD_TRY(renameProbe(rt, dir));

    // 6-8. Registry, JOIN, the database id this directory must hold.
    decided_registry = QD_TRY_VALUE(registry::load(rt, dir));
    if (auto join_text =
            QD_TRY_VALUE(readSmallFile(rt, dir, join_name, max_join_bytes, Error::CorruptJoinDescriptor))) {
        join_descriptor = QD_TRY_VALUE(parseJoin(*join_text));
        if (options.role != roles::Role::data_voter) return Error::JoinRequiresDataVoter;
    }
    std::optional<U128> expected = options.database_id;
    if (decided_registry)
        expected = decided_registry->database_id;
    else if (join_descriptor)
        expected = join_descriptor->database_id;

    // 9. Identity.
    if (auto text =
            QD_TRY_VALUE(readSmallFile(rt, dir, identity_name, max_identity_bytes, Error::CorruptIdentity))) {
        identity = QD_TRY_VALUE(parseIdentity(*text));
        if (identity.node_id != options.node_id) return Error::NodeIdMismatch;
        if (identity.role != options.role) return Error::NodeRoleMismatch;
        if (expected && identity.database_id != *expected) return Error::DatabaseMismatch;
    } else {
        const U128 id = expected ? *expected : QD_TRY_VALUE(randomId());
        identity = Identity{id, 1, options.node_id, options.role};
        QD_TRY(writeIdentity(rt, dir, identity));
    }

    // 10. Registry against identity and JOIN.
    if (decided_registry) {
        if (decided_registry->database_id != identity.database_id) return Error::RegistryMismatch;
        if (join_descriptor && (join_descriptor->database_id != decided_registry->database_id ||
                                join_descriptor->configuration_id != decided_registry->configuration_id ||
                                join_descriptor->registry_digest != decided_registry->digest()))
            return Error::RegistryMismatch;
        auto voters = decided_registry->voterIds();
        ids.assign(voters.slice().begin(), voters.slice().end());
    } else if (options.registry_nodes && !join_descriptor) {
        auto boot = QD_TRY_VALUE(registry::Decided::bootstrapAt(
            identity.database_id, identity.configuration_id, *options.registry_nodes));
        QD_TRY(registry::storeBlob(rt, dir, boot));
        QD_TRY(registry::activatePointer(rt, dir, boot.configuration_id));
        decided_registry = boot;
        auto voters = boot.voterIds();
        ids.assign(voters.slice().begin(), voters.slice().end());
    }
    std::sort(ids.begin(), ids.end());
    const bool listed = std::find(ids.begin(), ids.end(), options.node_id) != ids.end();
    if (capabilities.votes != listed) {
        // A non-voter whose registry lists no voter keeps the empty list and
        // fails on the membership below.
        if (capabilities.votes || !ids.empty()) return Error::RoleMembershipMismatch;
    }

    // 11-13. Payload store, consensus buffers, the node's fields.
    store = QD_TRY_VALUE(payload_store::PayloadStore::init(rt, dir));
    log = QD_TRY_VALUE(LogNode::create());
    effects = QD_TRY_VALUE(Effects::create());
    inbox.reset(new (std::nothrow) std::array<Envelope, inbox_capacity>);
    if (!inbox) return Error::OutOfMemory;
    db_path = options.directory + "/" + image_name;
    product_role = options.role;
    member_count = std::uint16_t(ids.size());
    std::copy(ids.begin(), ids.end(), members.begin());
    single = capabilities.votes && member_count == 1;
    leader_priority = options.leader_priority;
    test_storage_delay_ms = options.test_storage_delay_ms;
    test_maintenance_hold = options.test_maintenance_hold;
    test_free_space_bytes = options.test_free_space_bytes;
    mmap_size = options.mmap_size;
    statement_bounds = options.statement_bounds;
    retention_slots = options.retention_slots;
    journal_cap_bytes = options.journal_cap_bytes;
    anchors_itself = options.anchors_itself;
    history_hash = history::genesis(identity.database_id);
    last_chain = chain::genesisChain(identity.database_id);

    // 14. Earlier formats.
    if (QD_TRY_VALUE(rt.exists(&dir, legacy_current_name)) || QD_TRY_VALUE(rt.exists(&dir, legacy_log_name)))
        return Error::UnsupportedLegacyFormat;

    // 15. Membership.
    const auto membership = QD_TRY_VALUE(protocol::Membership::init({members.data(), member_count}));

    // 16. Journal.
    auto durable = QD_TRY_VALUE(DurableState::create());
    bool journal_existed = true;
    const journal::Expected expected_journal = QD_TRY_VALUE(journalExpected(rt, dir, identity.database_id));
    auto opened = journal::Journal::open(rt, dir, identity.database_id, *durable, nullptr, expected_journal);
    if (opened.ok()) {
        journal.emplace(std::move(opened).value());
    } else if (opened.error() == Error::FileNotFound &&
               !QD_TRY_VALUE(rt.exists(&dir, journal::directory_name))) {
        // A new journal starts the log over at slot 1, and the next rebuild
        // would discard an image that it cannot reach.
        if (QD_TRY_VALUE(imageHoldsState(rt, dir))) {
            log::write(log::Level::error,
                       "the journal directory \"%s\" is missing but \"%s\" holds applied "
                       "state; nothing was changed: restore the journal or the data directory "
                       "from a backup",
                       journal::directory_name, image_name);
            return Error::CorruptJournal;
        }
        journal.emplace(QD_TRY_VALUE(journal::Journal::create(rt, dir, identity.database_id)));
        journal_existed = false;
    } else {
        return opened.error();
    }
    QD_TRY(settleJournalConfiguration(*durable));

    // 17. TRIM against the replayed trim anchor.
    trim_state = QD_TRY_VALUE(trim::load(rt, journal->directory()));
    if (trim_state.decision_slot > journal->trimDecisionSlot())
        journal->noteTrimAnchor(trim_state.decision_slot, trim_state.through_slot, trim_state.history_hash);
    QD_TRY(durable->installTrimAtOpen(trim_state.decision_slot, trim_state.through_slot,
                                      trim_state.history_hash));

    // 18. The image.
    QD_TRY(settleTransferInstall());
    removeStalePins();
    if (journal_existed) {
        auto built = materializeFromJournal();
        if (!built.ok()) {
            if (built.error() != Error::SqliteError) return built.error();
            QD_TRY(discardImageAndRematerialize());
        }
    }

    // 19. The log, restored at the applied slot.
    if (capabilities.votes)
        QD_TRY(log->restoreAt(identity.node_id, identity.configuration_id, membership, *durable, applied_slot,
                              leader_priority));
    else
        QD_TRY(log->restoreLearner(identity.node_id, identity.configuration_id, membership, *durable,
                                   applied_slot));

    // 20. Join rules. "JOIN" holds the campaign whatever the identity names:
    // a fresh joiner's identity reads configuration 1 until its registry
    // arrives, and a campaign there, under the member list it was started
    // with, is one in a configuration it does not belong to.
    if (capabilities.campaigns && capabilities.materializes) {
        if (identity.configuration_id >= 2 && !join_descriptor && applied_slot == 0)
            return Error::JoinDescriptorRequired;
        if (join_descriptor) join_campaign_hold = true;
    }
    log->setCampaignEnabled(capabilities.campaigns && !join_campaign_hold);

    // 21. A single voter leads as soon as it is open.
    if (single && capabilities.campaigns && !join_campaign_hold) {
        QD_TRY(log->campaign(*effects));
        QD_TRY(consumeEffectsRecovery());
    }

    // 22. A membership change in flight.
    if (log->stop_sign) membership_change_pending = true;

    // 23. A voter replacement this node started.
    QD_TRY(reconcilePendingOperation());
    QD_TRY(loadEndedConfiguration());

    // 24. A single voter that serves writes opens its image now.
    if (single && capabilities.serves_writes) {
        auto live = openLiveDatabase();
        if (!live.ok()) {
            if (live.error() != Error::SqliteError) return live.error();
            QD_TRY(discardImageAndRematerialize());
            QD_TRY(openLiveDatabase());
        }
        QD_TRY(bootstrapSchemaIfMissing());
    }

    // 25-26. Checks of the image, the vector extension's version.
    QD_TRY(validateMaterializedBatch());
    QD_TRY(verifySearchFeatureVersion());
    auto version = sqlite::core::vecVersion(std::span<char, 32>(sqlite_vec_version_buffer));
    sqlite_vec_version_len = version.ok() ? version.value().size() : 0;
    return okStatus();
}

void Node::close() {
    // A pin still open ends with the node: its file goes while the journal
    // directory is still at hand.
    while (!transfer_pins.empty())
        transfer_pins.back()->close();
    closeLiveDatabase();
    if (journal) {
        journal->close();
        journal.reset();
    }
    store.deinit();
    lock_file.reset(); // closing the file releases its lock
    dir.reset();
    outbox.clear();
    outbox.shrink_to_fit();
    inbox.reset();
    inbox_count = 0;
    effects.reset();
    log.reset();
}

} // namespace quend::node
