// A small client for tests that talk to real members: one connection made
// with client::Connection from an endpoint text and a transport, requests
// as text and answers as text or as a parsed JSON document.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/client.h"
#include "codec/json.h"
#include "platform/io.h"

namespace quend::support {

class MemberClient {
  public:
    // Opens a connection to `endpoint_text` ("127.0.0.1:7000", "unix:/path")
    // within the transport's connect time-out.
    static Result<std::unique_ptr<MemberClient>> open(std::string endpoint_text,
                                                      const client::Transport& transport) {
        std::unique_ptr<MemberClient> c(new MemberClient());
        c->text_ = std::move(endpoint_text);
        c->endpoint_ = QD_TRY_VALUE(client::Endpoint::parse(c->text_));
        c->connection_ =
            QD_TRY_VALUE(client::Connection::openWithTransportDeadline(c->rt_, c->endpoint_, transport, {}));
        return c;
    }

    Result<std::string> call(std::string_view request) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
        wire::Bytes answer = QD_TRY_VALUE(connection_->call({bytes, request.size()}));
        return std::string(reinterpret_cast<const char*>(answer.data.get()), answer.size);
    }

    Result<json::Document> callJson(std::string_view request) {
        const std::string answer = QD_TRY_VALUE(call(request));
        return json::Document::parseText(answer);
    }

    client::Connection& connection() { return *connection_; }

  private:
    MemberClient() = default;
    io::Runtime rt_;
    std::string text_;
    client::Endpoint endpoint_;
    std::unique_ptr<client::Connection> connection_;
};

} // namespace quend::support
