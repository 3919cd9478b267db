// The cluster client: one kept connection, the rotation over the configured
// endpoints, and the redirects that "not_leader" answers ask for.
//
// The configured endpoints are borrowed and shared, so a redirect target is
// always a copy: a configured endpoint copied with the leader's id as the
// expected name (with TLS), or an unconfigured host copied into the client's
// own 64-byte buffer. An answer whose endpoint is not configured carries its
// own copy of the host, so it outlives the buffer's next use.
#include <cstring>
#include <new>

#include "client/client.h"
#include "codec/json.h"

namespace quend::client {

namespace {

Redirect rotate() { return Redirect{Redirect::Kind::rotate, {}}; }

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    if (a.unix_path || b.unix_path) return a.unix_path && b.unix_path && *a.unix_path == *b.unix_path;
    return a.host == b.host && a.port == b.port;
}

// Every successful answer starts this way; such an answer is never a
// redirect, so a large one is not parsed only to find that out.
constexpr std::string_view ok_prefix = "{\"ok\":true";

} // namespace

Redirect resolveLeaderRedirect(std::span<const Endpoint> endpoints, bool tls, std::uint32_t leader_id,
                               std::string_view host, std::uint16_t port, RedirectHostBuffer& buffer) {
    for (const Endpoint& configured : endpoints) {
        if (configured.unix_path || configured.host != host || configured.port != port) continue;
        Redirect redirect{Redirect::Kind::redirect, configured};
        if (tls) redirect.target.expected_node_id = leader_id;
        return redirect;
    }
    // Without TLS nothing could prove who answers at an address that was
    // never configured, so the client does not go there.
    if (!tls || host.size() > buffer.size()) return rotate();
    if (!host.empty()) std::memcpy(buffer.data(), host.data(), host.size());
    const std::string_view copied(buffer.data(), host.size());
    if (!io::ipAddress(copied, port).ok()) return rotate();
    Redirect redirect{Redirect::Kind::redirect, {}};
    redirect.target.host = copied;
    redirect.target.port = port;
    redirect.target.expected_node_id = leader_id;
    return redirect;
}

Redirect leaderRedirect(std::span<const std::uint8_t> body, std::span<const Endpoint> endpoints, bool tls,
                        RedirectHostBuffer& buffer) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const Redirect not_redirect{};
    if (text.starts_with(ok_prefix)) return not_redirect;
    auto parsed = json::Document::parseText(text);
    if (!parsed.ok()) return not_redirect;
    const json::Object answer = parsed.value().root();
    const auto ok = answer.find("ok");
    if (!ok) return not_redirect;
    const auto ok_value = ok->boolean();
    if (ok_value.ok() && ok_value.value()) return not_redirect;
    const auto error = answer.find("error");
    if (!error) return not_redirect;
    const auto error_text = error->string();
    if (!error_text.ok() || error_text.value() != "not_leader") return not_redirect;

    const auto leader = answer.find("leader");
    if (!leader) return rotate();
    const auto leader_object = leader->object();
    if (!leader_object.ok()) return rotate();
    const auto id = leader_object.value().find("id");
    const auto host = leader_object.value().find("host");
    const auto port = leader_object.value().find("port");
    if (!id || !host || !port) return rotate();
    const auto id_value = id->u32();
    const auto host_text = host->string();
    const auto port_value = port->u64();
    if (!id_value.ok() || id_value.value() == 0 || !host_text.ok() || !port_value.ok() ||
        port_value.value() > UINT16_MAX)
        return rotate();
    return resolveLeaderRedirect(endpoints, tls, id_value.value(), host_text.value(),
                                 std::uint16_t(port_value.value()), buffer);
}

void ClusterConnection::disconnect() {
    connection_.reset();
    endpoint_ = Endpoint{};
}

void ClusterConnection::retryDelay(std::uint64_t ms) { rt_->sleepMillis(ms); }

Result<CallResult> ClusterConnection::result(wire::Bytes body) const {
    CallResult result{std::move(body), endpoint_, nullptr};
    for (const Endpoint& configured : endpoints_)
        if (sameEndpoint(configured, endpoint_)) return result;
    // Only a redirect target outside the list reaches here: its host lives
    // in the redirect buffer, which the next redirect overwrites.
    QD_ASSERT(!endpoint_.unix_path);
    result.owned_endpoint_host.reset(new (std::nothrow) char[endpoint_.host.size() + 1]);
    if (!result.owned_endpoint_host) return Error::OutOfMemory;
    std::memcpy(result.owned_endpoint_host.get(), endpoint_.host.data(), endpoint_.host.size());
    result.owned_endpoint_host[endpoint_.host.size()] = '\0';
    result.endpoint.host = std::string_view(result.owned_endpoint_host.get(), endpoint_.host.size());
    return result;
}

Result<CallResult> ClusterConnection::call(std::span<const std::uint8_t> request, bool follow_redirects) {
    request_sent_ = false;
    if (endpoints_.empty()) return Error::NoEndpoints;
    // Judged before any connection: a request no member can be sent fails
    // the same whether or not a member is reachable now.
    if (request.size() > maxRequestBytes(*transport_)) return Error::RequestTooLarge;
    std::optional<Endpoint> redirect_target;
    for (std::size_t attempt = 0; attempt < max_attempts; attempt++) {
        if (!connection_) {
            Endpoint target;
            if (redirect_target) {
                target = *redirect_target;
            } else {
                target = endpoints_[next_endpoint_ % endpoints_.size()];
                next_endpoint_++;
            }
            redirect_target.reset();
            auto opened = Connection::openWithTransportDeadline(*rt_, target, *transport_, std::nullopt);
            if (!opened.ok()) {
                retryDelay(open_failure_pause_ms);
                continue;
            }
            connection_ = std::move(opened.value());
            endpoint_ = target;
            if (hook_.run != nullptr) {
                if (Status checked = hook_.run(hook_.context, *connection_); !checked.ok()) {
                    disconnect();
                    return checked.error();
                }
            }
        }
        request_sent_ = true;
        auto answer = connection_->call(request);
        if (!answer.ok()) {
            disconnect();
            return answer.error();
        }
        if (!follow_redirects) return result(std::move(answer.value()));
        const Redirect redirect = leaderRedirect(answer.value().span(), endpoints_,
                                                 transport_->tls != nullptr, redirect_host_buffer_);
        if (redirect.kind == Redirect::Kind::not_redirect) return result(std::move(answer.value()));
        disconnect();
        if (redirect.kind == Redirect::Kind::redirect) redirect_target = redirect.target;
        retryDelay(redirect_pause_ms);
    }
    return Error::NoLeaderReachable;
}

} // namespace quend::client
