// What a step hands the host: the named constructors of the messages and the
// durable writes, and the Effects record with its gate. The consensus code
// builds messages and writes only through these constructors, so that a kind
// tag and the union member it names cannot disagree. The gate opens in reset
// and holds the messages back until the host confirms the writes durable; its
// two aborts live in protocol.cpp with their fixed texts. Included by
// protocol.h only.
#pragma once

namespace quend::protocol {

// ---------------------------------------------------------------- Message

template <class V> Message<V> Message<V>::ofPrepare(const Ballot& ballot, std::uint64_t first) {
    // The named constructors set the kind tag and the union member it names together. A prepare
    // carries the candidate's ballot and the first slot of the range it asks about.
    Message m;
    m.kind = MessageKind::prepare;
    m.prepare = Prepare{ballot, first};
    return m;
}

template <class V>
Message<V> Message<V>::ofPromise(const Accepted<V>& accepted, const Ballot& ballot, std::uint64_t slot) {
    Message m;
    m.kind = MessageKind::promise;
    // The accepted value travels with the ballot of the prepare being answered, so the candidate
    // can drop answers to an older campaign.
    m.promise = Promise<V>{accepted, ballot, slot};
    return m;
}

template <class V> Message<V> Message<V>::ofPromiseRange(const PromiseRange& range) {
    Message m;
    m.kind = MessageKind::promise_range;
    m.promise_range = range;
    return m;
}

template <class V> Message<V> Message<V>::ofAccept(const V& value, const Ballot& ballot, std::uint64_t slot) {
    Message m;
    m.kind = MessageKind::accept;
    m.accept = Accept<V>{value, ballot, slot};
    return m;
}

template <class V>
Message<V> Message<V>::ofAccepted(const Ballot& ballot, std::uint64_t slot, std::uint64_t decided_through) {
    Message m;
    m.kind = MessageKind::accepted;
    // decided_through lets the leader's step record how far this acceptor has delivered, which
    // resendTo uses to skip slots it already has.
    m.accepted = AcceptedMessage{ballot, slot, decided_through};
    return m;
}

template <class V> Message<V> Message<V>::ofCommit(const V& value, std::uint64_t slot) {
    Message m;
    m.kind = MessageKind::commit;
    m.commit = Commit<V>{value, slot};
    return m;
}

template <class V> Message<V> Message<V>::ofLearn(std::uint64_t from_slot, std::uint32_t count) {
    Message m;
    m.kind = MessageKind::learn;
    // count is bounded by onLearn to at most chunk_slots; zero from_slot or zero count is refused
    // there.
    m.learn = Learn{from_slot, count};
    return m;
}

template <class V>
Message<V> Message<V>::ofNack(const Ballot& rejected, const Ballot& promised, std::uint64_t decided_through) {
    Message m;
    m.kind = MessageKind::nack;
    m.nack = Nack{rejected, promised, decided_through};
    return m;
}

template <class V> Message<V> Message<V>::ofHeartbeat(const Ballot& ballot, std::uint64_t decided_through) {
    Message m;
    m.kind = MessageKind::heartbeat;
    m.heartbeat = Heartbeat{ballot, decided_through};
    return m;
}

// ---------------------------------------------------------------- Write

template <class V> Write<V> Write<V>::ofPromise(const Ballot& ballot) {
    Write w;
    w.kind = WriteKind::promise;
    w.promise = ballot;
    return w;
}

template <class V> Write<V> Write<V>::ofAccept(const V& value, const Ballot& ballot, std::uint64_t slot) {
    Write w;
    w.kind = WriteKind::accept;
    w.accept.value = value;
    w.accept.ballot = ballot;
    w.accept.slot = slot;
    return w;
}

template <class V> Write<V> Write<V>::ofCommit(const V& value, std::uint64_t slot) {
    Write w;
    w.kind = WriteKind::commit;
    w.commit.value = value;
    w.commit.slot = slot;
    return w;
}

template <class V> Write<V> Write<V>::ofTrimAnchor(const TrimAnchor& anchor) {
    Write w;
    w.kind = WriteKind::trim_anchor;
    w.trim_anchor = anchor;
    return w;
}

// Only the member named by the kind is compared; different kinds are never equal.
template <class V> bool Write<V>::operator==(const Write& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
    case WriteKind::promise:
        return promise == other.promise;
    case WriteKind::accept:
        return accept.value == other.accept.value && accept.ballot == other.accept.ballot &&
               accept.slot == other.accept.slot;
    case WriteKind::commit:
        return commit.value == other.commit.value && commit.slot == other.commit.slot;
    case WriteKind::trim_anchor:
        return trim_anchor == other.trim_anchor;
    }
    // Reached only for a kind outside the four handled, which compares unequal.
    return false;
}

// ---------------------------------------------------------------- Effects

template <class V> const Envelope<V>* Effects<V>::PreDurableMessageIterator::next() {
    // Yields only accept messages, skipping every other kind. index moves past each returned
    // envelope, so repeated calls walk the list once and then return null.
    while (index < messages.size()) {
        const Envelope<V>& e = messages[index++];
        if (e.message.kind == MessageKind::accept) return &e;
    }
    return nullptr;
}

template <class V> Result<std::unique_ptr<Effects<V>>> Effects<V>::create() {
    // Allocation failure is reported as OutOfMemory instead of throwing.
    auto* e = new (std::nothrow) Effects<V>;
    if (e == nullptr) return Error::OutOfMemory;
    return std::unique_ptr<Effects<V>>(e);
}

template <class V> void Effects<V>::reset() {
    if (!writes_confirmed_) abortResetUnconfirmed();
    write_count_ = 0;
    message_count_ = 0;
    committed_count_ = 0;
    request_count_ = 0;
    writes_confirmed_ = true;
}

template <class V> void Effects<V>::addWrite(const Write<V>& write) {
    QD_ASSERT(write_count_ < max_writes);
    writes_[write_count_++] = write;
    writes_confirmed_ = false;
}

template <class V> void Effects<V>::addMessage(const Envelope<V>& envelope) {
    QD_ASSERT(message_count_ < max_messages);
    messages_[message_count_++] = envelope;
}

template <class V> void Effects<V>::addCommitted(const Committed<V>& committed) {
    QD_ASSERT(committed_count_ < max_committed);
    committed_[committed_count_++] = committed;
}

template <class V> void Effects<V>::addRequest(const HostRequest& request) {
    QD_ASSERT(request_count_ < max_requests);
    requests_[request_count_++] = request;
}

template <class V> void Effects<V>::dropCommittedAfter(std::uint64_t slot) {
    while (committed_count_ > 0 && committed_[committed_count_ - 1].slot > slot)
        committed_count_--;
}

template <class V> std::span<const Envelope<V>> Effects<V>::messagesSlice() const {
    if (!writes_confirmed_) abortMessagesUnconfirmed();
    return {messages_.data(), message_count_};
}

template <class V> bool Effects<V>::requiresPowerLossBarrier() const {
    for (std::size_t i = 0; i < write_count_; i++)
        if (writes_[i].kind == WriteKind::promise || writes_[i].kind == WriteKind::accept) return true;
    return false;
}

} // namespace quend::protocol
