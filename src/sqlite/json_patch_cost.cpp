// The count walks the patch once, object level by object level, and reads
// each target object it follows the patch into once; each such level's
// target labels go into a table of their own, released before the next
// level. A node's header is read as SQLite reads it: a type in the low four
// bits, a payload size in the high four, or in the 1, 2, 4 or 8 bytes after
// them (of 8, the first four must be zero).
#include "sqlite/json_patch_cost.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/saturating.h"

namespace quend::sqlite::json_patch_cost {

namespace {

constexpr std::uint8_t type_text = 7;
constexpr std::uint8_t type_text_json = 8;
constexpr std::uint8_t type_text_json5 = 9;
constexpr std::uint8_t type_text_raw = 10;
constexpr std::uint8_t type_object = 12;

// Deeper levels are counted by the bound that needs no matching, which
// needs no recursion either.
constexpr int max_exact_depth = 64;

struct Node {
    std::size_t at = 0;
    std::size_t header = 0;
    std::size_t payload = 0;
    std::uint8_t type = 0;

    std::size_t end() const { return at + header + payload; }
};

// The node at `at`, which must end by `limit`.
bool readNode(std::span<const std::uint8_t> blob, std::size_t at, std::size_t limit, Node& out) {
    if (at >= limit) return false;
    const std::uint8_t* b = blob.data() + at;
    const unsigned size_code = b[0] >> 4;
    std::size_t payload = 0;
    std::size_t header = 0;
    if (size_code <= 11) {
        payload = size_code;
        header = 1;
    } else if (size_code == 12) {
        if (at + 1 >= limit) return false;
        payload = b[1];
        header = 2;
    } else if (size_code == 13) {
        if (at + 2 >= limit) return false;
        payload = (std::size_t(b[1]) << 8) | b[2];
        header = 3;
    } else if (size_code == 14) {
        if (at + 4 >= limit) return false;
        payload = (std::size_t(b[1]) << 24) | (std::size_t(b[2]) << 16) | (std::size_t(b[3]) << 8) | b[4];
        header = 5;
    } else {
        if (at + 8 >= limit || b[1] != 0 || b[2] != 0 || b[3] != 0 || b[4] != 0) return false;
        payload = (std::size_t(b[5]) << 24) | (std::size_t(b[6]) << 16) | (std::size_t(b[7]) << 8) | b[8];
        header = 9;
    }
    if (at + header + payload > limit) return false;
    out = {at, header, payload, std::uint8_t(b[0] & 0x0f)};
    return true;
}

bool isLabel(std::uint8_t type) { return type >= type_text && type <= type_text_raw; }
bool isEscaped(std::uint8_t type) { return type == type_text_json || type == type_text_json5; }

// The well-formed members of an object, in order.
struct Members {
    std::span<const std::uint8_t> blob;
    std::size_t at;
    std::size_t end;

    Members(std::span<const std::uint8_t> b, const Node& object)
        : blob(b), at(object.at + object.header), end(object.end()) {}

    bool next(Node& label, Node& value) {
        if (!readNode(blob, at, end, label) || !isLabel(label.type)) return false;
        if (!readNode(blob, label.end(), end, value)) return false;
        at = value.end();
        return true;
    }
};

struct LevelCounts {
    std::uint64_t members = 0;
    std::uint64_t label_bytes = 0;
    bool escaped = false;
};

LevelCounts countLevel(std::span<const std::uint8_t> blob, const Node* object) {
    LevelCounts c;
    if (object == nullptr || object->type != type_object) return c;
    Members members(blob, *object);
    for (Node label, value; members.next(label, value);) {
        c.members++;
        c.label_bytes += label.payload;
        c.escaped = c.escaped || isEscaped(label.type);
    }
    return c;
}

// Labels by their bytes: the first member of each label, in order.
class LabelTable {
  public:
    ~LabelTable() { delete[] slots_; }

    bool reserve(std::uint64_t count) {
        capacity_ = 16;
        while (capacity_ < count * 2)
            capacity_ *= 2;
        slots_ = new (std::nothrow) Slot[capacity_]();
        return slots_ != nullptr;
    }

    // The value of the first member with this label, or null; inserts it
    // when `value` is given and the label is new. `repeated` tells that the
    // label was there already.
    const Node* findOrAdd(std::span<const std::uint8_t> blob, const Node& label, const Node* value,
                          bool* repeated) {
        const std::uint8_t* bytes = blob.data() + label.at + label.header;
        std::uint64_t h = 1469598103934665603ull;
        for (std::size_t i = 0; i < label.payload; i++)
            h = (h ^ bytes[i]) * 1099511628211ull;
        for (std::size_t i = std::size_t(h) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
            Slot& s = slots_[i];
            if (!s.used) {
                if (value != nullptr) s = {true, h, bytes, label.payload, *value};
                if (repeated != nullptr) *repeated = false;
                return nullptr;
            }
            if (s.hash == h && s.length == label.payload && std::memcmp(s.bytes, bytes, label.payload) == 0) {
                if (repeated != nullptr) *repeated = true;
                return &s.value;
            }
        }
    }

  private:
    struct Slot {
        bool used;
        std::uint64_t hash;
        const std::uint8_t* bytes;
        std::size_t length;
        Node value;
    };
    Slot* slots_ = nullptr;
    std::size_t capacity_ = 0;
};

struct Walk {
    std::span<const std::uint8_t> target;
    std::span<const std::uint8_t> patch;
    std::uint64_t limit;
    std::uint64_t work = 0;
    std::uint64_t target_members = 0; // at most this many in any target object

    bool add(std::uint64_t w) {
        work = addSaturating(work, w);
        return work <= limit;
    }

    // An edit at `at` in the target moves what follows it, which the
    // patch's bytes may have grown.
    std::uint64_t editCost(std::size_t at) const {
        const std::size_t after = target.size() - std::min(at, target.size());
        return (after + patch.size()) / edit_byte_weight_divisor + 1;
    }
    bool addEdit(std::size_t at) { return add(editCost(at)); }

    // The bound without matching for merging the patch subtree `p` into any
    // target object: each of its members at most scans every member of the
    // target and of the subtree, and edits once anywhere.
    bool addLoose(const Node& p) {
        const std::uint64_t members = (p.header + p.payload) / 2;
        const std::uint64_t scanned = addSaturating(target_members, members);
        return add(mulSaturating(mulSaturating(members, scanned), comparison_weight)) &&
               add(mulSaturating(p.header + p.payload, scanned)) &&
               add(mulSaturating(members + 1, editCost(0)));
    }

    // `t` is the target's value where the patch value `p` goes, null when
    // the target has none (it is added at `at`).
    Status merge(const Node* t, const Node& p, std::size_t at, int depth);
};

Status Walk::merge(const Node* t, const Node& p, std::size_t at, int depth) {
    if (p.type != type_object) {
        // The same size overwrites in place; any other moves the rest.
        if (t == nullptr || t->header + t->payload != p.header + p.payload) addEdit(at);
        return okStatus();
    }
    if (depth > max_exact_depth) {
        addLoose(p);
        return okStatus();
    }
    const bool target_object = t != nullptr && t->type == type_object;
    if (t != nullptr && !target_object) addEdit(at); // emptied to an object
    const LevelCounts tc = countLevel(target, target_object ? t : nullptr);
    const LevelCounts pc = countLevel(patch, &p);
    const std::uint64_t scanned = tc.members + pc.members;
    if (!add(mulSaturating(mulSaturating(pc.members, scanned), comparison_weight))) return okStatus();
    const std::uint64_t all_label_bytes = tc.label_bytes + pc.label_bytes;
    Members members(patch, p);
    for (Node label, value; members.next(label, value);)
        add(std::min(mulSaturating(label.payload, scanned), all_label_bytes));
    // A size that changes rewrites the object's header.
    if (!addEdit(at) || work > limit) return okStatus();

    // Where each patch member lands: the target member SQLite's scan finds
    // first, or the object's end.
    const std::size_t end = target_object ? t->end() : at;
    if (tc.escaped || pc.escaped) {
        Members of_patch(patch, p);
        for (Node label, value; of_patch.next(label, value) && work <= limit;)
            if (value.type == type_object)
                addLoose(value);
            else
                addEdit(target_object ? t->at : at);
        return okStatus();
    }
    LabelTable targets;
    LabelTable seen;
    if (!targets.reserve(tc.members) || !seen.reserve(pc.members)) return Error::OutOfMemory;
    if (target_object) {
        Members of_target(target, *t);
        for (Node label, value; of_target.next(label, value);)
            targets.findOrAdd(target, label, &value, nullptr);
    }
    Members of_patch(patch, p);
    for (Node label, value; of_patch.next(label, value) && work <= limit;) {
        bool repeated = false;
        seen.findOrAdd(patch, label, &value, &repeated);
        if (repeated) {
            // A label the patch gave before lands on what the merge made of
            // it: bounded without matching.
            if (value.type == type_object)
                addLoose(value);
            else
                addEdit(target_object ? t->at : at);
            continue;
        }
        const Node* found = targets.findOrAdd(patch, label, nullptr, nullptr);
        if (value.type == 0) { // null removes the member, when there is one
            if (found != nullptr) addEdit(found->at);
            continue;
        }
        if (found == nullptr) addEdit(end);
        QD_TRY(merge(found, value, found != nullptr ? found->at : end, depth + 1));
    }
    return okStatus();
}

} // namespace

Result<std::uint64_t> mergeWork(std::span<const std::uint8_t> target, std::span<const std::uint8_t> patch,
                                std::uint64_t limit) {
    Walk w{target, patch, limit};
    w.target_members = target.size() / 2;
    Node t;
    Node p;
    if (!readNode(patch, 0, patch.size(), p)) return std::uint64_t(0);
    const bool has_target = readNode(target, 0, target.size(), t);
    QD_TRY(w.merge(has_target ? &t : nullptr, p, 0, 0));
    return w.work;
}

} // namespace quend::sqlite::json_patch_cost
