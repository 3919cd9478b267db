// Local handles: open and close, the version text, the last error and the
// release of returned texts.
//
// A handle is allocated with the C allocator and owns its I/O runtime and
// the node, which is opened on the calling thread as member 1, the sole data
// voter of a one-member configuration. A failed open has no handle to carry
// its cause, so it returns only a code. The last error is written only by
// failing calls, always whole: text and category together under the
// handle's lock. A reader gets a pointer into the handle, to a copy kept for
// its thread (capi.h), which holds its text until this handle fails again:
// another handle's failure on the same thread never reaches it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "capi/capi.h"

namespace quend::capi {

namespace {

constexpr std::uint64_t local_journal_cap_bytes = 68719476736; // 64 GiB

} // namespace

void LastError::set(std::string_view text, int new_category) {
    const std::size_t n = std::min(text.size(), error_text_capacity);
    io::LockGuard held(mutex);
    if (n != 0) std::memmove(buffer.data(), text.data(), n);
    buffer[n] = '\0';
    category = new_category;
    failures++;
}

const char* LastError::read() const {
    const std::thread::id self = std::this_thread::get_id();
    io::LockGuard held(mutex);
    reads++;
    Copy* own = nullptr;
    Copy* free_copy = nullptr;
    Copy* stale = nullptr;   // read longest ago among those a later failure replaced
    Copy* current = nullptr; // read longest ago among those holding the current text
    for (Copy& c : copies) {
        if (c.reader == self) {
            own = &c;
            break;
        }
        if (c.reader == std::thread::id()) {
            if (!free_copy) free_copy = &c;
        } else if (c.failure != failures) {
            if (!stale || c.read_at < stale->read_at) stale = &c;
        } else if (!current || c.read_at < current->read_at) {
            current = &c;
        }
    }
    Copy* chosen = own ? own : free_copy ? free_copy : stale;
    if (chosen == nullptr) {
        // Every copy is another thread's and holds this very text: share
        // one, whose owner rewrites it only after the next failure.
        current->read_at = reads;
        return current->text.data();
    }
    if (chosen->reader != self || chosen->failure != failures) {
        chosen->reader = self;
        chosen->failure = failures;
        chosen->text = buffer;
    }
    chosen->read_at = reads;
    return chosen->text.data();
}

int LastError::readCategory() const {
    io::LockGuard held(mutex);
    return category;
}

int mapError(Handle& handle, Error error) {
    SqliteDetail detail = no_live_connection;
    const node::Node& n = *handle.node;
    if (error == Error::NoSpaceLeft) {
        // A full disk in words that name it: the node's own (the room a
        // copy needed, the disk that filled) when it saved them.
        handle.setCategorizedError(n.saved_error_len != 0 ? n.savedError() : errorName(error),
                                   category_storage);
        return unavailable_code;
    }
    if (n.saved_error_len != 0) {
        detail = {n.savedError(), n.saved_error_code};
    } else if (n.db_open) {
        const char* message = n.db.errmsg();
        detail = {message ? std::string_view(message) : std::string_view(), n.db.extendedErrcode()};
    }
    const MappedError mapped = mapError(error, detail);
    handle.setCategorizedError(mapped.text, mapped.category);
    return mapped.code;
}

} // namespace quend::capi

using namespace quend;
using capi::fromC;

extern "C" {

QUENDALOG_API const char* quendalog_version(void) { return capi::version_text; }

QUENDALOG_API int quendalog_open(const char* directory, quendalog** out_handle) {
    if (directory == nullptr || out_handle == nullptr) return capi::misuse_code;
    *out_handle = nullptr;
    void* memory = std::malloc(sizeof(capi::Handle));
    if (memory == nullptr) return capi::unavailable_code;
    auto* h = new (memory) capi::Handle();

    node::OpenOptions options;
    options.directory = directory;
    options.mmap_size = 0;
    options.retention_slots = 0;
    options.journal_cap_bytes = capi::local_journal_cap_bytes;
    // No pump runs beside a local handle: its writes anchor, trim and
    // reclaim, or the directory would keep every write.
    options.anchors_itself = true;
    options.node_id = 1;
    options.leader_priority = 0;
    options.role = roles::Role::data_voter;
    auto opened = node::Node::open(h->rt, options);
    if (!opened.ok()) {
        h->~Handle();
        std::free(memory);
        return capi::unavailable_code;
    }
    h->node = std::move(opened).value();
    *out_handle = capi::toC(h);
    return capi::ok_code;
}

QUENDALOG_API void quendalog_close(quendalog* db) {
    if (db == nullptr) return;
    capi::Handle* h = fromC(db);
    if (h->owner.elsewhere()) return;
    // The node goes before the runtime it works through.
    h->node.reset();
    h->~Handle();
    std::free(h);
}

QUENDALOG_API const char* quendalog_last_error(const quendalog* db) {
    if (db == nullptr) return "invalid handle";
    if (fromC(db)->owner.elsewhere()) return capi::foreign_process_text;
    return fromC(db)->last_error.read();
}

QUENDALOG_API int quendalog_last_error_category(const quendalog* db) {
    if (db == nullptr) return capi::category_none;
    if (fromC(db)->owner.elsewhere()) return capi::category_misuse;
    return fromC(db)->last_error.readCategory();
}

QUENDALOG_API void quendalog_free(void* text) { std::free(text); }

} // extern "C"
