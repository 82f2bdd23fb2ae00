// The loopback listener over real sockets: both addresses of localhost on one
// port, a port of which someone else holds either address refused whole, and
// connections that never wait longer than asked.
#include "platform/posix/posix_loopback_sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ferrolatch;

namespace {

// Holds either an IPv4 or an IPv6 address in sockaddr_storage, with length set to the size of the
// concrete structure, as bind and connect need.
struct Address {
    sockaddr_storage storage {};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Any family other than AF_INET is treated as IPv6. The port is put in network byte order, and
// port 0 lets the kernel pick a free port at bind.
Address loopback(int family, std::uint16_t port)
{
    Address address;
    if (family == AF_INET) {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.length = sizeof *ipv4;
    } else {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        ipv6->sin6_addr = in6addr_loopback;
        address.length = sizeof *ipv6;
    }
    return address;
}

// Probes by binding ::1 on any port. The probe closes when it goes out of scope, so nothing stays
// bound; on a host without IPv6 either socket or bind fails.
bool hasIPv6Loopback()
{
    FileDescriptor probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Address address = loopback(AF_INET6, 0);
    return probe.isOpen() && ::bind(probe.get(), address.get(), address.length) == 0;
}

// Another process's socket, listening on one address of the port (0: any free one).
struct Squatter {
    FileDescriptor socket;
    std::uint16_t port = 0;
    // IPV6_V6ONLY stops the IPv6 socket from also claiming the IPv4 side, so the squatter holds
    // exactly one address of the port.
    Squatter(int family, std::uint16_t wanted)
        : socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        int on = 1;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (family == AF_INET6)
            ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        Address address = loopback(family, wanted);
        EXPECT_EQ(::bind(socket.get(), address.get(), address.length), 0);
        EXPECT_EQ(::listen(socket.get(), 1), 0);
        sockaddr_storage bound {};
        socklen_t length = sizeof bound;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
        // getsockname reports the port the kernel chose when wanted was 0; it is converted back to
        // host byte order.
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
};

// Connects in blocking mode; a failed expectation names the address that could not be reached.
FileDescriptor connectTo(int family, std::uint16_t port)
{
    FileDescriptor socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Address address = loopback(family, port);
    EXPECT_EQ(::connect(socket.get(), address.get(), address.length), 0) << (family == AF_INET ? "127.0.0.1" : "::1");
    return socket;
}

// Waits up to five seconds for a pending connection, so accept is never called on an empty queue.
std::unique_ptr<LoopbackConnection> acceptOne(LoopbackListener& listener)
{
    LoopbackReadiness ready = listener.wait({}, true, 5.0);
    EXPECT_TRUE(ready.newConnection);
    return listener.accept();
}

}

TEST(PosixLoopbackSockets, ListensOnBothAddressesOfLocalhostOnOnePort)
{
    if (!hasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    PosixLoopbackSockets sockets;
    LoopbackListening listening = sockets.listen(8);
    ASSERT_EQ(listening.failure, LoopbackSetupFailure::None);
    LoopbackListener& listener = *listening.listener;
    // Without a port argument the listener picks one, and it must be nonzero.
    ASSERT_NE(listener.port(), 0);
    // Both families reach the same port, which shows one listener serves both ::1 and 127.0.0.1.
    for (int family : {AF_INET6, AF_INET}) {
        FileDescriptor client = connectTo(family, listener.port());
        EXPECT_NE(acceptOne(listener), nullptr);
    }
    // With nothing pending, accept returns null at once instead of blocking.
    EXPECT_EQ(listener.accept(), nullptr) << "nothing more waiting, and no wait for it";
}

// The attack this stops: a listener on 127.0.0.1 alone, and another user
// who binds ::1 on its port, where a browser goes first.
TEST(PosixLoopbackSockets, RefusesAPortOfWhichSomeoneElseHoldsEitherAddress)
{
    if (!hasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    // Each family is squatted in turn, so the refusal is checked whichever address the other
    // socket holds.
    for (int family : {AF_INET6, AF_INET}) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1 taken" : "::1 taken");
        Squatter squatter(family, 0);
        PosixLoopbackSockets sockets;
        LoopbackListening listening = sockets.listen(8, squatter.port);
        // The whole listen fails with AddressInUse and yields no listener, although the other
        // address was free.
        EXPECT_EQ(listening.failure, LoopbackSetupFailure::AddressInUse);
        EXPECT_EQ(listening.listener, nullptr);
        // Nothing of the refused port stays bound: the other address is free.
        int other = family == AF_INET ? AF_INET6 : AF_INET;
        FileDescriptor probe(::socket(other, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        // V6ONLY keeps the probe's bind of ::1 from also needing the IPv4 port, which the squatter
        // still holds.
        if (other == AF_INET6)
            ::setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        Address address = loopback(other, squatter.port);
        EXPECT_EQ(::bind(probe.get(), address.get(), address.length), 0);
    }
}

TEST(PosixLoopbackConnection, ReadsWhatHasArrivedWithoutWaitingAndSeesTheEnd)
{
    PosixLoopbackSockets sockets;
    LoopbackListening listening = sockets.listen(8);
    ASSERT_EQ(listening.failure, LoopbackSetupFailure::None);
    LoopbackListener& listener = *listening.listener;
    FileDescriptor client = connectTo(AF_INET, listener.port());
    std::unique_ptr<LoopbackConnection> connection = acceptOne(listener);
    ASSERT_NE(connection, nullptr);
    std::uint8_t buffer[16];

    // With nothing sent, receive returns zero bytes with ended false, which keeps an empty read
    // apart from the peer having closed.
    LoopbackReceived nothing = connection->receive(buffer);
    EXPECT_EQ(nothing.count, 0u);
    EXPECT_FALSE(nothing.ended);
    LoopbackConnection* waitingOn[] = {connection.get()};
    // A 50 ms wait with no data reports no readable connection.
    EXPECT_TRUE(listener.wait(waitingOn, false, 0.05).readable.empty());

    ASSERT_EQ(::send(client.get(), "hello", 5, 0), 5);
    LoopbackReadiness ready = listener.wait(waitingOn, false, 5.0);
    // readable holds indexes into waitingOn, so 0 means the single connection passed.
    ASSERT_EQ(ready.readable, std::vector<std::size_t> {0});
    EXPECT_FALSE(ready.newConnection);
    LoopbackReceived hello = connection->receive(buffer);
    EXPECT_EQ(std::string(buffer, buffer + hello.count), "hello");

    // send gets a one-second limit and returns the number of bytes written.
    EXPECT_EQ(connection->send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ok"), 2), 1.0), 2u);
    char answer[2] {};
    EXPECT_EQ(::recv(client.get(), answer, 2, 0), 2);

    client.close();
    // Closing the client makes the connection readable, and receive then reports ended.
    EXPECT_EQ(listener.wait(waitingOn, false, 5.0).readable.size(), 1u);
    EXPECT_TRUE(connection->receive(buffer).ended);
}

TEST(PosixLoopbackConnection, WritingToAClosedPeerFailsQuietlyInsteadOfEndingTheProcess)
{
    PosixLoopbackSockets sockets;
    LoopbackListening listening = sockets.listen(8);
    ASSERT_EQ(listening.failure, LoopbackSetupFailure::None);
    FileDescriptor client = connectTo(AF_INET, listening.listener->port());
    std::unique_ptr<LoopbackConnection> connection = acceptOne(*listening.listener);
    client.close();
    // Each of the 64 sends offers 1 MiB with a 50 ms limit. Once writes to the closed peer fail,
    // they must report fewer bytes rather than stop the process, so the total stays below 64 MiB.
    std::vector<std::uint8_t> big(1 << 20, 'a');
    std::size_t total = 0;
    for (int attempt = 0; attempt < 64; ++attempt) // SIGPIPE would end this test process
        total += connection->send(big, 0.05);
    // After the failure has been seen, a further send reports zero bytes.
    EXPECT_EQ(connection->send(big, 0.05), 0u);
    EXPECT_LT(total, 64u * big.size());
}
