// The cluster of a fault run: serve_host members over mutual TLS, each on its
// own data directory behind one opaque relay per destination node, with
// the test PKI's certificates (one per node, one for the workload's clients,
// one for the administrator the runner calls as). Also what the runner
// reads from it: "status" samples of who leads which ballot, taken on a
// thread of their own, and every member's state after healing with the
// digest of its image rebuilt from its own journal.
//
// Configurations: "three" is three data voters (nodes 1-3); "five" is five
// data voters and a read replica (nodes 1-6) and a spare node 7 that no
// member lists, for a voter replacement.
//
// Every call the runner makes is bounded (a paused member accepts and never
// answers); every process is stopped on every path by the cluster's
// destructor, and the poller is joined by its own.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/encoding.h"
#include "node/node.h"
#include "server/server_options.h"
#include "support/fault_history.h"
#include "support/fault_schedule.h"
#include "support/process_cluster.h"
#include "support/test_pki.h"

namespace quend::support::fault {

enum class Config : std::uint8_t { three, five };

// A call's answer must come within this; members answer status in
// microseconds, so only a stopped or cut-off member reaches it.
inline constexpr std::uint64_t call_limit_ms = 3000;
inline constexpr std::uint64_t connect_limit_ms = 1000;

// Whether `program` accepts `flag` (a switch without a value): it names the
// first argument it does not know, so one that stops at a probe after the
// flag knows the flag. Nothing is served either way.
inline bool acceptsSwitch(const std::string& program, const std::string& flag) {
    const std::string command = "'" + program + "' " + flag + " --fault-runner-probe 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return false;
    char out[512] = {};
    const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
    ::pclose(p);
    return contains(std::string(out, n), "bad argument: --fault-runner-probe");
}

// The specs of a configuration, in member order.
inline std::vector<ClusterMemberSpec> configSpecs(Config config) {
    if (config == Config::three) return {{1}, {2}, {3}};
    return {{1}, {2}, {3}, {4}, {5}, {6, "read-replica"}, {7, "data-voter", false}};
}

// The leader samples of one run: every member asked "status" every
// `period_ms`, each answer naming itself leader recorded with its ballot.
// A ballot is (round, priority, node); a sample's ballot number packs the
// round over the node (priority is the node's own here), so two members
// leading one round are two ballots, as the protocol orders them.
class LeaderPoller {
  public:
    LeaderPoller(std::vector<std::string> endpoints, std::vector<std::uint32_t> ids,
                 client::Transport transport, Recorder& recorder)
        : endpoints_(std::move(endpoints)), ids_(std::move(ids)), transport_(transport), recorder_(recorder) {
        transport_.connect_timeout_ms = connect_limit_ms;
        clients_.resize(endpoints_.size());
        thread_ = std::thread([this] { loop(); });
    }
    ~LeaderPoller() { stop(); }
    LeaderPoller(const LeaderPoller&) = delete;
    LeaderPoller& operator=(const LeaderPoller&) = delete;

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::size_t samples() const { return samples_.load(); }

    static std::uint64_t ballotNumber(std::uint64_t round, std::uint64_t node) {
        return round << 24 | (node & 0xffffff);
    }

  private:
    static constexpr std::uint64_t period_ms = 100;
    static constexpr std::uint64_t answer_limit_ms = 1000;

    void loop() {
        io::Runtime rt;
        while (!stop_.load()) {
            for (std::size_t i = 0; i < endpoints_.size() && !stop_.load(); i++)
                sample(rt, i);
            std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
        }
    }

    // One status call on member i's kept connection (made again after any
    // failure).
    void sample(io::Runtime& rt, std::size_t i) {
        if (!clients_[i]) {
            auto c = MemberClient::open(endpoints_[i], transport_);
            if (!c.ok()) return;
            clients_[i] = std::move(c.value());
        }
        static constexpr std::string_view request = R"({"op":"status"})";
        const Nanos invoke = recorder_.now();
        auto answer = clients_[i]->connection().callWithDeadline(
            {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()},
            net_deadline::after(rt, answer_limit_ms));
        if (!answer.ok()) {
            clients_[i].reset();
            return;
        }
        auto doc = json::Document::parseText(
            std::string_view(reinterpret_cast<const char*>(answer.value().data.get()), answer.value().size));
        if (!doc.ok() || stringField(doc.value(), "role") != "leader") return;
        auto ballot = doc->root().find("ballot");
        if (!ballot) return;
        auto object = ballot->object();
        if (!object.ok()) return;
        auto round = object->find("round");
        auto node = object->find("node");
        if (!round || !node || !round->u64().ok() || !node->u64().ok()) return;
        // The answer held at some instant between sending and the reply;
        // the sending time is the earlier bound.
        recorder_.add(LeaderSample{ids_[i], ballotNumber(round->u64().value(), node->u64().value()), invoke});
        samples_++;
    }

    std::vector<std::string> endpoints_;
    std::vector<std::unique_ptr<MemberClient>> clients_; // the poller thread's own
    std::vector<std::uint32_t> ids_;
    client::Transport transport_;
    Recorder& recorder_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> samples_{0};
    std::thread thread_;
};

// Rows of one column of text, or of two integer columns, from a query
// answer; nullopt when the answer is not that.
inline std::optional<std::vector<std::string>> textRows(const json::Document& reply) {
    auto rows = reply.root().find("rows");
    if (!rows || !rows->array().ok()) return std::nullopt;
    std::vector<std::string> out;
    for (json::Value row : rows->array().value()) {
        auto cells = row.array();
        if (!cells.ok() || cells->size() != 1) return std::nullopt;
        auto cell = (*cells->begin()).string();
        if (!cell.ok()) return std::nullopt;
        out.emplace_back(cell.value());
    }
    return out;
}
// An integer cell: answers write integers as decimal text, so that no
// 64-bit value loses digits in a reader's doubles.
inline std::optional<std::int64_t> integerCell(json::Value cell) {
    if (auto n = cell.i64(); n.ok()) return n.value();
    auto text = cell.string();
    if (!text.ok() || text->empty()) return std::nullopt;
    const std::string digits(text.value());
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(digits.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return v;
}
inline std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>
pairRows(const json::Document& reply) {
    auto rows = reply.root().find("rows");
    if (!rows || !rows->array().ok()) return std::nullopt;
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (json::Value row : rows->array().value()) {
        auto cells = row.array();
        if (!cells.ok() || cells->size() != 2) return std::nullopt;
        auto it = cells->begin();
        auto k = integerCell(*it);
        ++it;
        auto v = integerCell(*it);
        if (!k || !v) return std::nullopt;
        out.push_back({*k, *v});
    }
    return out;
}

inline std::string answerText(const Result<std::string>& r) {
    return r.ok() ? r.value().substr(0, 300) : std::string(errorName(r.error()));
}

inline std::string queryRequest(std::string_view sql, std::string_view level = "any") {
    // The statements and levels are the runner's own constants: no quoting
    // needed.
    return std::string(R"({"op":"query","sql":")") + std::string(sql) + R"(","level":")" +
           std::string(level) + R"("})";
}

// The content digest of member `data_dir`'s image rebuilt from its journal:
// on a copy of the directory (the member stopped), the node opened in this
// process, its image discarded and materialized again from the journal,
// then hashed as "hash" does. An error's description otherwise.
//
// A member that joined (`joined`) may have taken its image by state
// transfer: its journal then holds nothing of the history below the anchor
// it installed, and the node refuses a rebuild from genesis. Such a member
// is rebuilt as it rebuilds itself on a resync, from that anchor and the
// journal after it (`from_anchor`).
struct Rebuilt {
    std::optional<std::string> content;
    std::string error;
    bool from_anchor = false;
};
inline Rebuilt rebuildCopy(const std::string& data_dir, const std::string& copy, node::OpenOptions open,
                           bool from_genesis, std::optional<Error>& failure) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(copy, ec);
    fs::copy(data_dir, copy, fs::copy_options::recursive, ec);
    if (ec) return {std::nullopt, "copy of " + data_dir + ": " + ec.message()};
    io::Runtime rt;
    open.directory = copy;
    auto node = node::Node::open(rt, open);
    if (!node.ok()) return {std::nullopt, std::string("open: ") + errorName(node.error())};
    Status s = from_genesis ? node.value()->discardImageAndRematerialize() : node.value()->resyncImage();
    if (!s.ok()) {
        failure = s.error();
        return {std::nullopt, std::string("rematerialize: ") + errorName(s.error())};
    }
    auto hash = node.value()->contentHash();
    if (!hash.ok()) return {std::nullopt, std::string("content hash: ") + errorName(hash.error())};
    char text[64];
    encoding::hexEncode(hash.value(), text);
    node.value()->close();
    fs::remove_all(copy, ec);
    return {std::string(text, sizeof text), {}};
}
inline Rebuilt rebuildFromJournal(const std::string& data_dir, const std::string& copy,
                                  const node::OpenOptions& open, bool joined = false) {
    std::optional<Error> failure;
    Rebuilt r = rebuildCopy(data_dir, copy, open, true, failure);
    if (r.content || !joined || failure != Error::StateUnavailable) return r;
    r = rebuildCopy(data_dir, copy, open, false, failure);
    r.from_anchor = true;
    return r;
}

struct FaultClusterOptions {
    Config config = Config::three;
    std::string program; // the member program
    std::string plant;   // passed as --plant NAME when set
    bool power_cut_model = false;
};

class FaultCluster {
  public:
    explicit FaultCluster(FaultClusterOptions options)
        : options_(std::move(options)), cluster_(dir_, configSpecs(options_.config), baseArgs(), {}) {
        cluster_.setProgram(options_.program);
        cluster_.setCallLimit(call_limit_ms);
        for (std::size_t i = 0; i < cluster_.size(); i++) {
            const std::string name = "node" + std::to_string(cluster_.id(i));
            if (cluster_.id(i) > 3)
                pki_.leaf(name, cnSubject("quend-node-" + std::to_string(cluster_.id(i))));
            cluster_.setMemberArgs(
                i, {"--tls-cert", pki_.pem(name), "--tls-key", pki_.key(name), "--tls-ca", pki_.pem("ca")});
        }
        pki_.leaf("client", cnSubject("quend-client-fault"));
    }
    ~FaultCluster() {
        for (std::size_t i = 0; i < cluster_.size(); i++)
            cluster_.resume(i);
    }
    FaultCluster(const FaultCluster&) = delete;
    FaultCluster& operator=(const FaultCluster&) = delete;

    // Relays up, TLS contexts made, every listed member started; false with
    // `why` set otherwise.
    bool start(std::string& why) {
        auto admin = tls::Context::initClient(pki_.config("admin"));
        if (!admin.ok()) return why = "administrator TLS context failed", false;
        admin_tls_.emplace(std::move(admin.value()));
        client::Transport transport;
        transport.tls = &*admin_tls_;
        transport.connect_timeout_ms = connect_limit_ms;
        transport_ = transport;
        cluster_.setTransport(transport);
        if (!cluster_.behindRelays(Relay::Mode::opaque)) return why = "a relay did not listen", false;
        for (std::size_t i = 0; i < cluster_.size(); i++)
            if (listed(i) && !cluster_.start(i))
                return why =
                           "member " + std::to_string(cluster_.id(i)) + " did not start:\n" + cluster_.log(i),
                       false;
        return true;
    }

    ProcessCluster& cluster() { return cluster_; }
    Pki& pki() { return pki_; }
    const ScratchDir& dir() const { return dir_; }
    // The members' data directories and logs stay after the cluster ends.
    void keepDir() { dir_.keep(); }
    const client::Transport& transport() const { return transport_; }
    // A member of the cluster now: listed at the start and not replaced, or
    // the spare once it replaced a voter.
    bool listed(std::size_t i) const {
        if (i == joined_) return true;
        return i != retired_ && configSpecs(options_.config)[i].listed;
    }
    // The unlisted spare a replacement brings in.
    std::optional<std::size_t> spare() const {
        const auto specs = configSpecs(options_.config);
        for (std::size_t i = 0; i < specs.size(); i++)
            if (!specs[i].listed) return i;
        return std::nullopt;
    }
    // Voter `old_index` was replaced by the spare `new_index`: from now on
    // the old voter is no member (the runner stops it) and the spare is.
    void replaced(std::size_t old_index, std::size_t new_index) {
        retired_ = old_index;
        joined_ = new_index;
    }
    // Members the faults may hit: every listed one.
    std::uint32_t faultable() const {
        std::uint32_t n = 0;
        for (std::size_t i = 0; i < cluster_.size(); i++)
            n += listed(i);
        return n;
    }
    std::vector<std::string> clientEndpoints() {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < cluster_.size(); i++)
            if (listed(i)) out.push_back(cluster_.endpointText(i));
        return out;
    }
    std::vector<std::uint32_t> listedIds() {
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < cluster_.size(); i++)
            if (listed(i)) out.push_back(cluster_.id(i));
        return out;
    }

    // What `node::Node::open` needs for member i's directory, as serve_host
    // derives it from the listed members.
    node::OpenOptions openOptions(std::size_t i) {
        const auto specs = configSpecs(options_.config);
        std::vector<std::uint32_t> voters;
        for (const auto& s : specs)
            if (s.listed && s.role == "data-voter") voters.push_back(s.id);
        node::OpenOptions o;
        o.database_id = server_options::deriveDatabaseId(voters, std::nullopt);
        o.members = voters;
        o.node_id = cluster_.id(i);
        o.leader_priority = cluster_.id(i);
        if (auto role = roles::Role::parse(specs[i].role); role.ok()) o.role = role.value();
        return o;
    }

    // Every member that runs after healing: its rows, registers and digest
    // (read at "any"), into `out`; false with `why` at the first that did
    // not answer.
    bool readMembers(std::vector<MemberState>& out, std::vector<std::size_t>& indices, std::string& why) {
        for (std::size_t i = 0; i < cluster_.size(); i++) {
            if (!cluster_.running(i)) continue;
            MemberState m;
            m.id = cluster_.id(i);
            auto tokens = cluster_.callJson(i, queryRequest(member_tokens_sql));
            auto registers = cluster_.callJson(i, queryRequest(member_registers_sql));
            auto hash = cluster_.callJson(i, R"({"op":"hash"})");
            auto t = tokens.ok() ? textRows(tokens.value()) : std::nullopt;
            auto r = registers.ok() ? pairRows(registers.value()) : std::nullopt;
            auto c = hash.ok() ? stringField(hash.value(), "content") : std::nullopt;
            if (!t || !r || !c) {
                why = "member " + std::to_string(m.id) + " answered no rows, registers or digest: " +
                      answerText(
                          cluster_.call(i, queryRequest(!t ? member_tokens_sql : member_registers_sql))) +
                      " / " + answerText(cluster_.call(i, R"({"op":"hash"})"));
                return false;
            }
            m.tokens = std::move(*t);
            m.registers = std::move(*r);
            m.content = *c;
            out.push_back(std::move(m));
            indices.push_back(i);
        }
        return true;
    }

  private:
    std::vector<std::string> baseArgs() {
        std::vector<std::string> a = {"--tick-ms",           std::to_string(tick_ms), "--admin",     "ops",
                                      "--enable-failpoints", "--enrollment-ca-key",   pki_.key("ca")};
        if (options_.power_cut_model) a.push_back("--power-cut-model");
        if (!options_.plant.empty()) a.insert(a.end(), {"--plant", options_.plant});
        return a;
    }

    FaultClusterOptions options_;
    // Declared before the cluster: its members use the PKI's files, and the
    // cluster's processes end before the directories go.
    Pki pki_;
    ScratchDir dir_;
    std::optional<tls::Context> admin_tls_;
    client::Transport transport_;
    ProcessCluster cluster_;
    std::size_t retired_ = SIZE_MAX;
    std::size_t joined_ = SIZE_MAX;
};

} // namespace quend::support::fault
