#pragma once

#include "platform/loopback_sockets.h"
#include "platform/posix/file_descriptor.h"

namespace ferrolatch {

// A non-blocking connected socket.
class PosixLoopbackConnection final : public LoopbackConnection {
public:
    explicit PosixLoopbackConnection(FileDescriptor socket) : m_socket(std::move(socket)) {}
    LoopbackReceived receive(std::span<std::uint8_t> buffer) override;
    std::size_t send(std::span<const std::uint8_t> bytes, double timeoutSeconds) override;
    int descriptor() const { return m_socket.get(); }

private:
    FileDescriptor m_socket;
};

// Listens on 127.0.0.1 and ::1 on one port. A browser tries ::1 first for
// localhost, so a port whose ::1 someone else holds would hand them the page
// and the result: such a port is refused as a whole.
class PosixLoopbackSockets final : public LoopbackSockets {
public:
    LoopbackListening listen(int backlog, std::uint16_t port = 0) override;
};

}
