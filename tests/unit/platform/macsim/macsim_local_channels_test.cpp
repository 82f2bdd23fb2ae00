#include "platform/macsim/macsim_local_channels.h"

#include "common/errors.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace ferrolatch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string service = "com.example.ferrolatch.test";

// A sysroot of its own; `deep` puts it far enough down that its sockets'
// paths no longer fit an address.
struct ChannelSysroot {
    explicit ChannelSysroot(bool deep = false)
    {
        root = deep ? base + "/" + std::string(60, 'h') + "/.local/share/ferrolatch/virtual-mac" : base;
        fs::create_directories(root);
    }
    ferrolatch::testing::TemporaryFolder folder {"ferrolatch-channel"};
    std::string base = folder.path();
    std::string root;
};

// Something a service keeps for a requester; it says when it is let go.
struct Kept {
    explicit Kept(std::atomic<int>& released) : m_released(released) {}
    ~Kept() { ++m_released; }
    std::atomic<int>& m_released;
};

// A requester that speaks the wire by hand, as a misbehaving one would.
struct RawClient {
    explicit RawClient(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd); }
    // Whether the service hung up within the time: end of stream, nothing else.
    bool hungUpWithin(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd watched {fd, POLLIN, 0};
            if (::poll(&watched, 1, 50) == 1) {
                char byte;
                ssize_t count = ::recv(fd, &byte, 1, MSG_DONTWAIT);
                if (count == 0 || (count < 0 && errno == ECONNRESET))
                    return true;
            }
        }
        return false;
    }
    int fd;
    bool connected = false;
};

std::string socketOf(const ChannelSysroot& sysroot)
{
    return MacsimLocalChannels::userDirectory(sysroot.root, ::getuid()) + "/" + service + ".sock";
}

bool eventually(const std::function<bool()>& condition)
{
    for (int attempt = 0; attempt < 500 && !condition(); ++attempt)
        std::this_thread::sleep_for(10ms);
    return condition();
}

}

TEST(MacsimLocalChannels, AServiceAnswersAndKeepsWhatItGaveUntilTheRequesterHangsUp)
{
    for (bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "a sysroot deep in a home folder" : "a sysroot in the temporary folder");
        ChannelSysroot sysroot(deep);
        MacsimLocalChannels channels(sysroot.root, ::getuid());
        std::atomic<int> released = 0;
        auto offer = channels.offer(service, [&](std::string_view request) {
            return ChannelReply {"heard " + std::string(request), std::make_shared<Kept>(released), 60s};
        });
        ASSERT_TRUE(offer);
        struct stat folder {};
        ASSERT_EQ(::stat(MacsimLocalChannels::userDirectory(sysroot.root, ::getuid()).c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);

        auto connection = channels.connect(service);
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->request("hello", 5s), "heard hello");
        // One kept value per connection: a second request is not passed on.
        EXPECT_EQ(connection->request("again", 5s), "");
        auto other = channels.connect(service);
        EXPECT_EQ(other->request("other", 5s), "heard other");
        EXPECT_EQ(released, 0);
        connection.reset();
        EXPECT_TRUE(eventually([&] { return released == 1; }));
        other.reset();
        EXPECT_TRUE(eventually([&] { return released == 2; }));
        EXPECT_FALSE(channels.connect("com.example.nobody"));
    }
}

TEST(MacsimLocalChannels, WhatIsKeptGoesWhenItsTimeIsUpOrTheServiceEnds)
{
    ChannelSysroot sysroot;
    MacsimLocalChannels channels(sysroot.root, ::getuid());
    std::atomic<int> released = 0;
    auto offer = channels.offer(service, [&](std::string_view request) {
        return ChannelReply {"ok", std::make_shared<Kept>(released), request == "brief" ? 100ms : 60s};
    });
    auto brief = channels.connect(service);
    auto connection = channels.connect(service);
    ASSERT_EQ(brief->request("brief", 5s), "ok");
    ASSERT_EQ(connection->request("long", 5s), "ok");
    // Its time up, the value goes though the requester never hangs up, and
    // the connection with it.
    EXPECT_TRUE(eventually([&] { return released == 1; }));
    EXPECT_EQ(brief->request("still there?", 1s), std::nullopt);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(released, 1);
    offer.reset();
    EXPECT_EQ(released, 2);
    EXPECT_EQ(connection->request("anyone?", 1s), std::nullopt);
}

// One live offer per service: a second is refused while the first lives (the
// lock is taken through a file description of its own, as another process's
// would be), and the place is free again once it is gone.
TEST(MacsimLocalChannels, OnlyOneProcessOffersAService)
{
    ChannelSysroot sysroot;
    MacsimLocalChannels channels(sysroot.root, ::getuid());
    auto answer = [](std::string_view) { return ChannelReply {"first", nullptr, {}}; };
    auto first = channels.offer(service, answer);
    ASSERT_TRUE(first);
    EXPECT_FALSE(channels.offer(service, answer));

    first.reset();
    auto second = channels.offer(service, [](std::string_view) { return ChannelReply {"second", nullptr, {}}; });
    ASSERT_TRUE(second);
    EXPECT_EQ(channels.connect(service)->request("who?", 5s), "second");
    EXPECT_THROW(channels.offer("../escape", answer), PlatformError);
}

// No requester holds up the service or the others: one that never reads its
// replies, one that sends nothing, one that trickles, and a crowd of idle
// connections. Each is hung up on; a well-behaved requester is answered.
TEST(MacsimLocalChannels, NoRequesterStallsTheService)
{
    ChannelSysroot sysroot;
    MacsimLocalChannels channels(sysroot.root, ::getuid());
    auto offer = channels.offer(service, [](std::string_view request) {
        return ChannelReply {request == "big" ? std::string(3000, 'r') : "ok", nullptr, {}};
    });
    ASSERT_TRUE(offer);

    // Thousands of requests, no reads: the replies cannot all go.
    RawClient deaf(socketOf(sysroot));
    ASSERT_TRUE(deaf.connected);
    std::string flood;
    for (int i = 0; i < 2000; ++i)
        flood += "big\n";
    ::fcntl(deaf.fd, F_SETFL, O_NONBLOCK);
    (void)!::send(deaf.fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    RawClient silent(socketOf(sysroot));
    RawClient trickling(socketOf(sysroot));
    (void)!::send(trickling.fd, "exp", 3, MSG_NOSIGNAL);

    auto start = std::chrono::steady_clock::now();
    auto polite = channels.connect(service);
    ASSERT_TRUE(polite);
    EXPECT_EQ(polite->request("hello", 5s), "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // Past its deadline, a connection without a whole request is dropped.
    (void)!::send(trickling.fd, "l", 1, MSG_NOSIGNAL);
    EXPECT_TRUE(silent.hungUpWithin(4s));
    EXPECT_TRUE(trickling.hungUpWithin(1s));

    // A crowd: the service keeps a bounded number and still answers.
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 40; ++i)
        crowd.push_back(std::make_unique<RawClient>(socketOf(sysroot)));
    auto late = channels.connect(service);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->request("hello", 5s), "ok");
    int dropped = 0;
    for (auto& idle : crowd)
        dropped += idle->hungUpWithin(50ms);
    EXPECT_GE(dropped, 40 - 16);
}

// The folders and the socket are checked, not trusted: a symlink in place of
// the user's folder, a socket file that is not a socket, and the users folder
// made shared like /tmp.
TEST(MacsimLocalChannels, OnlyTheUsersOwnFolderAndSocketAreUsed)
{
    ChannelSysroot sysroot;
    MacsimLocalChannels channels(sysroot.root, ::getuid());
    std::string folder = MacsimLocalChannels::userDirectory(sysroot.root, ::getuid());
    std::string users = fs::path(folder).parent_path().string();
    auto answer = [](std::string_view) { return ChannelReply {"ok", nullptr, {}}; };

    // Someone put a link where the user's folder goes.
    fs::create_directories(users);
    fs::create_directories(sysroot.root + "/elsewhere");
    fs::create_directory_symlink(sysroot.root + "/elsewhere", folder);
    EXPECT_THROW(channels.offer(service, answer), PlatformError);
    EXPECT_FALSE(channels.connect(service));
    EXPECT_TRUE(fs::is_empty(sysroot.root + "/elsewhere"));
    fs::remove(folder);

    // A folder of this user's with loose permissions is tightened; the users
    // folder is shared and sticky.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    auto offer = channels.offer(service, answer);
    ASSERT_TRUE(offer);
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(users.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 01777u);
    offer.reset();

    // A plain file where the socket goes is no service.
    std::ofstream(socketOf(sysroot)) << "not a socket";
    EXPECT_FALSE(channels.connect(service));

    // Another user's folder is refused, by the offer and by a requester.
    if (::geteuid() == 0) {
        fs::remove(socketOf(sysroot));
        ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
        EXPECT_THROW(channels.offer(service, answer), PlatformError);
        EXPECT_FALSE(channels.connect(service));
    }
}

// A requester that finds a refused socket leaves it, and an offer that ends
// removes only the socket it bound: a new offer that took the place keeps it.
TEST(MacsimLocalChannels, AnOfferRemovesOnlyTheSocketItBound)
{
    ChannelSysroot sysroot;
    MacsimLocalChannels channels(sysroot.root, ::getuid());
    auto offer = channels.offer(service, [](std::string_view) { return ChannelReply {"ok", nullptr, {}}; });
    ASSERT_TRUE(offer);

    // Something recreated the socket meanwhile (bound, not yet listening).
    std::string path = socketOf(sysroot);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    int newcomer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(newcomer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    EXPECT_FALSE(channels.connect(service)); // refused: nobody listens yet
    EXPECT_TRUE(fs::exists(path));
    offer.reset();
    EXPECT_TRUE(fs::exists(path));
    ::close(newcomer);
}

