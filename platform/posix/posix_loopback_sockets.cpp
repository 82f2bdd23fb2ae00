/*
 * Runs a local TCP server on the loopback addresses and moves bytes over its connections without
 * blocking. listen binds IPv4 loopback first, reads back the port the kernel gave, and binds IPv6
 * loopback to that same port. It keeps IPv4 alone when the machine has no IPv6 loopback. The
 * listener's wait polls the listening sockets and the given connections together, and accept takes
 * one pending connection, going round robin over the sockets. Every socket is non-blocking and
 * close-on-exec.
 */
#include "platform/posix/posix_loopback_sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace ferrolatch {

namespace {

int milliseconds(double seconds)
{
    // Rounds up, so 0.0004 s waits 1 ms rather than 0, and clamps to between 0 and one day, so a
    // negative timeout means no wait and the result fits an int.
    return static_cast<int>(std::clamp(std::ceil(seconds * 1000.0), 0.0, 24.0 * 3600 * 1000));
}

LoopbackSetupFailure bindFailure(int error)
{
    return error == EADDRINUSE ? LoopbackSetupFailure::AddressInUse : LoopbackSetupFailure::Bind;
}

class PosixLoopbackListener final : public LoopbackListener {
public:
    PosixLoopbackListener(std::vector<FileDescriptor> sockets, std::uint16_t port)
        : m_sockets(std::move(sockets)), m_port(port) {}

    std::uint16_t port() const override { return m_port; }

    LoopbackReadiness wait(std::span<LoopbackConnection* const> connections, bool acceptMore,
                           double timeoutSeconds) override
    {
        std::vector<pollfd> polled;
        polled.reserve(m_sockets.size() + connections.size());
        for (const FileDescriptor& socket : m_sockets)
            polled.push_back({acceptMore ? socket.get() : -1, POLLIN, 0});
        for (LoopbackConnection* connection : connections)
            polled.push_back({static_cast<PosixLoopbackConnection*>(connection)->descriptor(), POLLIN, 0});
        LoopbackReadiness readiness;
        // A timeout or a poll error both give an empty readiness.
        if (::poll(polled.data(), polled.size(), milliseconds(timeoutSeconds)) <= 0)
            return readiness;
        for (std::size_t index = 0; index < polled.size(); ++index) {
            if (!polled[index].revents)
                continue;
            if (index < m_sockets.size())
                readiness.newConnection = true;
            else
                readiness.readable.push_back(index - m_sockets.size());
        }
        return readiness;
    }

    std::unique_ptr<LoopbackConnection> accept() override
    {
        // Each address in turn, so a busy one cannot starve the other.
        for (std::size_t tried = 0; tried < m_sockets.size(); ++tried) {
            const FileDescriptor& socket = m_sockets[m_next];
            m_next = (m_next + 1) % m_sockets.size();
            // Non-blocking, so an empty queue fails at once and the next socket is tried; null
            // once every socket came up empty.
            FileDescriptor connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (connection.isOpen())
                return std::make_unique<PosixLoopbackConnection>(std::move(connection));
        }
        return nullptr;
    }

private:
    std::vector<FileDescriptor> m_sockets;
    std::uint16_t m_port;
    std::size_t m_next = 0;
};

struct Bound {
    FileDescriptor socket;
    LoopbackSetupFailure failure = LoopbackSetupFailure::None;
    bool unavailable = false; // the machine has no such address
};

Bound listenOn(int family, const sockaddr* address, socklen_t length, int backlog)
{
    FileDescriptor socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.isOpen())
        return {{}, LoopbackSetupFailure::Socket, family == AF_INET6 && errno == EAFNOSUPPORT};
    int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6)
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(socket.get(), address, length) != 0) {
        int error = errno;
        // Only EAFNOSUPPORT at socket or EADDRNOTAVAIL at bind, and only for IPv6, mark the
        // address as absent from the machine.
        return {{}, bindFailure(error), family == AF_INET6 && error == EADDRNOTAVAIL};
    }
    if (::listen(socket.get(), backlog) != 0)
        return {{}, bindFailure(errno)};
    return {std::move(socket)};
}

}

LoopbackReceived PosixLoopbackConnection::receive(std::span<std::uint8_t> buffer)
{
    ssize_t count;
    do
        count = ::recv(m_socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    while (count < 0 && errno == EINTR);
    if (count > 0)
        return {static_cast<std::size_t>(count), false};
    // No data yet (EAGAIN) gives {0, false}; zero bytes, meaning the peer closed, or any other
    // error gives {0, true}.
    return {0, count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)};
}

std::size_t PosixLoopbackConnection::send(std::span<const std::uint8_t> bytes, double timeoutSeconds)
{
    pollfd writable {m_socket.get(), POLLOUT, 0};
    if (::poll(&writable, 1, milliseconds(timeoutSeconds)) <= 0)
        return 0;
    // MSG_NOSIGNAL: a browser that closed its end gives EPIPE, not SIGPIPE.
    ssize_t count;
    do
        count = ::send(m_socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (count < 0 && errno == EINTR);
    // Part of bytes may be sent; 0 means a timeout or an error.
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

LoopbackListening PosixLoopbackSockets::listen(int backlog, std::uint16_t port)
{
    sockaddr_in ipv4 {};
    ipv4.sin_family = AF_INET;
    // Port 0 lets the kernel choose, which is why the port is read back before IPv6 is bound.
    ipv4.sin_port = htons(port);
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bound first = listenOn(AF_INET, reinterpret_cast<sockaddr*>(&ipv4), sizeof ipv4, backlog);
    if (first.failure != LoopbackSetupFailure::None)
        return {nullptr, first.failure};

    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    if (::getsockname(first.socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return {nullptr, LoopbackSetupFailure::Address};
    std::uint16_t chosen = ntohs(bound.sin_port);

    std::vector<FileDescriptor> sockets;
    sockets.push_back(std::move(first.socket));
    sockaddr_in6 ipv6 {};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(chosen);
    ipv6.sin6_addr = in6addr_loopback;
    Bound second = listenOn(AF_INET6, reinterpret_cast<sockaddr*>(&ipv6), sizeof ipv6, backlog);
    if (second.failure == LoopbackSetupFailure::None)
        sockets.push_back(std::move(second.socket));
    else if (!second.unavailable)
        return {nullptr, second.failure}; // the IPv4 socket closes with it
    return {std::make_unique<PosixLoopbackListener>(std::move(sockets), chosen), LoopbackSetupFailure::None};
}

}
