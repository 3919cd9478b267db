// One connection to one member: the set-up under a socket watch, the
// request/answer exchange over plain, TLS or key-sealed frames, and the
// close.
//
// The reader and writer point at the TLS stream or the plain-socket record
// inside the Connection, which therefore never moves once made. Closing
// shuts the socket down before the TLS stream is released, so the close
// notification can never block on a member that stopped reading.
#include <new>

#include "client/client.h"

namespace quend::client {

Result<std::unique_ptr<Connection>> Connection::openWithTransportDeadline(io::Runtime& rt,
                                                                          const Endpoint& endpoint,
                                                                          const Transport& transport,
                                                                          net_deadline::Deadline deadline) {
    deadline = net_deadline::budget(rt, transport.connect_timeout_ms, deadline);
    if (deadline && net_deadline::expired(rt, *deadline)) return Error::Timeout;
    std::unique_ptr<Connection> connection(new (std::nothrow) Connection(rt));
    if (!connection) return Error::OutOfMemory;
    if (endpoint.unix_path) {
        connection->socket_ = QD_TRY_VALUE(net_deadline::connectUnix(rt, *endpoint.unix_path, deadline));
    } else {
        const io::SocketAddress address = QD_TRY_VALUE(io::ipAddress(endpoint.host, endpoint.port));
        connection->socket_ = QD_TRY_VALUE(net_deadline::connectIp(rt, address, deadline));
    }
    net_deadline::SocketWatch watch(rt, connection->socket_, deadline);
    if (Status started = watch.start(); !started.ok()) return started.error();
    const Status set_up = connection->setUp(transport, endpoint);
    // A step that failed because the watchdog shut the socket is a time-out.
    if (watch.finish()) return Error::Timeout;
    QD_TRY(set_up);
    return connection;
}

Status Connection::setUp(const Transport& transport, const Endpoint& endpoint) {
    read_buffer_.reset(new (std::nothrow) std::uint8_t[buffer_size]);
    write_buffer_.reset(new (std::nothrow) std::uint8_t[buffer_size]);
    if (!read_buffer_ || !write_buffer_) return Error::OutOfMemory;
    const std::span<std::uint8_t> read_span(read_buffer_.get(), buffer_size);
    const std::span<std::uint8_t> write_span(write_buffer_.get(), buffer_size);
    if (transport.tls != nullptr) {
        tls_.emplace(QD_TRY_VALUE(tls::Stream::connect(*transport.tls, socket_.get())));
        const auto member = tls::parseNodeCommonName(tls_->peerCommonName());
        if (!member || !endpoint.acceptsNode(*member)) return Error::TlsPeerUnverified;
        reader_ = tls::reader(*tls_, read_span);
        writer_ = tls::writer(*tls_, write_span);
    } else {
        plain_ = wire::PlainSocket{rt_, &socket_};
        reader_ = wire::plainReader(plain_, read_span);
        writer_ = wire::plainWriter(plain_, write_span);
    }
    const wire::Hello hello{.kind = wire::ConnectionKind::client};
    const std::array<std::uint8_t, wire::hello_size> hello_bytes = hello.encode();
    QD_TRY(wire::writeFrame(writer_, wire::FrameKind::hello, hello_bytes));
    QD_TRY(wire::flush(writer_));
    if (transport.secret)
        session_.emplace(
            QD_TRY_VALUE(transport_auth::connect(reader_, writer_, *transport.secret, hello_bytes)));
    return okStatus();
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (socket_.valid()) (void)io::shutdownSocket(*rt_, socket_, io::ShutdownHow::both);
    tls_.reset();
    session_.reset();
    if (socket_.valid()) io::closeSocket(*rt_, socket_);
    read_buffer_.reset();
    write_buffer_.reset();
}

std::size_t maxRequestBytes(const Transport& transport) {
    return transport.secret ? transport_auth::max_sealed_body : wire::max_body_len;
}

namespace {

// Both frame writers refuse an oversized body before writing any byte of
// it; only here is that told apart from an answer too large to read, which
// comes after the request went out.
Status requestWritten(Status written) {
    if (!written.ok() && written.error() == Error::FrameTooLarge) return Error::RequestTooLarge;
    return written;
}

} // namespace

Result<wire::Bytes> Connection::call(std::span<const std::uint8_t> request) {
    QD_ASSERT(socket_.valid() && read_buffer_ && write_buffer_);
    if (session_) {
        QD_TRY(requestWritten(session_->writeFrame(writer_, wire::FrameKind::rpc_request, request)));
        QD_TRY(wire::flush(writer_));
        transport_auth::Frame answer = QD_TRY_VALUE(session_->readFrame(reader_));
        if (answer.kind != wire::FrameKind::rpc_response) return Error::InvalidFrame;
        return std::move(answer.body);
    }
    QD_TRY(requestWritten(wire::writeFrame(writer_, wire::FrameKind::rpc_request, request)));
    QD_TRY(wire::flush(writer_));
    const wire::FrameHeader header = QD_TRY_VALUE(wire::readFrameHeader(reader_));
    // The kind is judged before any body memory is taken.
    if (header.kind != wire::FrameKind::rpc_response) return Error::InvalidFrame;
    return wire::readFrameBody(reader_, header);
}

Result<wire::Bytes> Connection::callWithDeadline(std::span<const std::uint8_t> request,
                                                 std::uint64_t deadline) {
    net_deadline::SocketWatch watch(*rt_, socket_, deadline);
    if (Status started = watch.start(); !started.ok()) {
        (void)io::shutdownSocket(*rt_, socket_, io::ShutdownHow::both);
        return started.error();
    }
    Result<wire::Bytes> answer = call(request);
    if (watch.finish()) return Error::Timeout;
    return answer;
}

} // namespace quend::client
