#include "platform/macsim/macsim_local_channels.h"

#include "common/errors.h"
#include "common/path_text.h"
#include "platform/macsim/sysroot_sockets.h"
#include "platform/posix/file_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <list>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ferrolatch {

namespace {

using Clock = std::chrono::steady_clock;

// A request is one short line; anything longer is not ours.
constexpr std::size_t longestRequest = 4096;
// A command sends its request as soon as it connects; one that has not sent
// a whole line by then is hung up on, however it trickles.
constexpr std::chrono::milliseconds requestDeadline {2000};
// Connections served at once; past it the oldest that keeps nothing goes.
constexpr std::size_t mostConnections = 16;

bool isServiceName(std::string_view service)
{
    return !service.empty() && service.front() != '.' && std::all_of(service.begin(), service.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

void refuseServiceName(std::string_view service)
{
    if (!isServiceName(service))
        throw PlatformError::fromErrno(EINVAL, "no such local service name: " + std::string(service));
}

// What a path is, not what it points to; none when it is not there.
std::optional<struct stat> linkStatus(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info;
}

// The folder of every user's folder, shared like /tmp: sticky and open to
// all, so that each user makes a folder of their own but none may remove or
// replace another's. Owned by the system or by this user, never another.
void prepareSharedFolder(const std::string& path, unsigned userID)
{
    if (::mkdir(path.c_str(), 01777) == 0)
        (void)::chmod(path.c_str(), 01777); // whatever the umask took away
    else if (errno != EEXIST)
        throw PlatformError::fromErrno(errno, "could not prepare " + path);
    std::optional<struct stat> info = linkStatus(path);
    if (!info || !S_ISDIR(info->st_mode) || (info->st_uid != 0 && info->st_uid != userID))
        throw PlatformError::fromErrno(EPERM, "refusing a users folder that is not the system's: " + path);
    if (info->st_uid == userID && (info->st_mode & 07777) != 01777 && ::chmod(path.c_str(), 01777) != 0)
        throw PlatformError::fromErrno(errno, "could not prepare " + path);
    if ((info->st_mode & S_IWOTH) && !(info->st_mode & S_ISVTX) && info->st_uid != userID)
        throw PlatformError::fromErrno(EPERM, "refusing a users folder that others may change: " + path);
}

// The user's own folder: a real folder, the user's, open to nobody else.
bool isPrivateFolder(const std::string& path, unsigned userID)
{
    std::optional<struct stat> info = linkStatus(path);
    return info && S_ISDIR(info->st_mode) && info->st_uid == userID && (info->st_mode & 077) == 0;
}

void preparePrivateFolder(const std::string& path, unsigned userID)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw PlatformError::fromErrno(errno, "could not prepare " + path);
    std::optional<struct stat> info = linkStatus(path);
    if (!info || !S_ISDIR(info->st_mode) || info->st_uid != userID)
        throw PlatformError::fromErrno(EPERM, "refusing a channel folder that is not this user's: " + path);
    // Its own, in the sticky users folder: nobody else can swap it meanwhile.
    if ((info->st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        throw PlatformError::fromErrno(errno, "could not prepare " + path);
}

std::optional<unsigned> peerUser(int socket)
{
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return std::nullopt;
    return static_cast<unsigned>(peer.uid);
}

// One line, without waiting: a peer that does not read its replies is not
// waited for. False when it could not all go.
bool sendLineNow(int fd, const std::string& line)
{
    std::string framed = line + "\n";
    ssize_t count;
    do {
        count = ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    return count == static_cast<ssize_t>(framed.size());
}

class Offer final : public ChannelOffer {
public:
    Offer(FileDescriptor lock, std::string socketPath, unsigned userID, LocalChannels::Handler handler)
        : m_lock(std::move(lock)), m_socketPath(std::move(socketPath)), m_userID(userID),
          m_handler(std::move(handler)), m_listener(sysroot_sockets::listenStream(m_socketPath)),
          m_wake(::eventfd(0, EFD_CLOEXEC))
    {
        std::optional<struct stat> bound = linkStatus(m_socketPath);
        if (!m_wake.isOpen() || !bound || ::fcntl(m_listener.get(), F_SETFL, O_NONBLOCK) != 0)
            throw PlatformError::fromErrno(errno ? errno : EIO, "could not offer " + m_socketPath);
        m_bound = *bound;
        m_thread = std::thread([this] { serve(); });
    }

    ~Offer() override
    {
        std::uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
        m_thread.join();
        // Gone before the lock is let go, so a later offer binds afresh; but
        // only the socket this offer bound, not one that took its place.
        std::optional<struct stat> now = linkStatus(m_socketPath);
        if (now && now->st_dev == m_bound.st_dev && now->st_ino == m_bound.st_ino)
            ::unlink(m_socketPath.c_str());
    }

private:
    struct Kept {
        std::shared_ptr<void> value;
        Clock::time_point until;
    };
    struct Client {
        FileDescriptor socket;
        std::string pending;
        // One at most: a connection asks for one thing and holds it.
        std::optional<Kept> kept;
        // By when it must send a whole request; while it keeps something,
        // when that ends, and the connection with it.
        Clock::time_point deadline;
    };

    void serve()
    {
        for (;;) {
            hangUpOverdue();
            std::vector<pollfd> watched {{m_wake.get(), POLLIN, 0}, {m_listener.get(), POLLIN, 0}};
            for (Client& client : m_clients)
                watched.push_back({client.socket.get(), POLLIN, 0});
            if (::poll(watched.data(), watched.size(), timeout()) < 0 && errno != EINTR)
                return;
            if (watched[0].revents)
                return;
            auto client = m_clients.begin();
            for (std::size_t index = 2; index < watched.size(); ++index) {
                auto current = client++;
                if (watched[index].revents && !read(*current))
                    m_clients.erase(current); // hung up: what it was kept for goes
            }
            if (watched[1].revents)
                accept();
        }
    }

    // Until the next deadline falls due.
    int timeout() const
    {
        std::optional<Clock::time_point> next;
        for (const Client& client : m_clients)
            next = next ? std::min(*next, client.deadline) : client.deadline;
        if (!next)
            return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
    }

    void hangUpOverdue()
    {
        Clock::time_point now = Clock::now();
        m_clients.remove_if([&](const Client& client) { return client.deadline <= now; });
    }

    void accept()
    {
        for (;;) {
            FileDescriptor socket(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!socket.isOpen())
                return;
            // Only the user's own processes: another user's is hung up on at once.
            if (peerUser(socket.get()) != m_userID)
                continue;
            if (m_clients.size() >= mostConnections) {
                auto idle = std::find_if(m_clients.begin(), m_clients.end(),
                                         [](const Client& client) { return !client.kept; });
                if (idle == m_clients.end())
                    continue;
                m_clients.erase(idle);
            }
            m_clients.push_back({std::move(socket), {}, std::nullopt, Clock::now() + requestDeadline});
        }
    }

    // False when the client has gone, broke the framing or does not read.
    bool read(Client& client)
    {
        char buffer[1024];
        ssize_t count = ::recv(client.socket.get(), buffer, sizeof buffer, 0);
        if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (count <= 0)
            return false;
        client.pending.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t end; (end = client.pending.find('\n')) != std::string::npos;) {
            std::string request = client.pending.substr(0, end);
            client.pending.erase(0, end + 1);
            // A connection that keeps something has had its answer: a further
            // request would open a second window, so it gets none.
            ChannelReply reply = client.kept ? ChannelReply {} : answer(request);
            if (reply.keep) {
                client.kept = Kept {std::move(reply.keep), Clock::now() + reply.keepAtMost};
                client.deadline = client.kept->until;
            } else if (!client.kept) {
                client.deadline = Clock::now() + requestDeadline;
            }
            if (!sendLineNow(client.socket.get(), reply.text))
                return false;
        }
        return client.pending.size() <= longestRequest;
    }

    ChannelReply answer(const std::string& request)
    {
        try {
            ChannelReply reply = m_handler(request);
            if (reply.text.find('\n') != std::string::npos)
                reply.text.clear();
            return reply;
        } catch (const std::exception&) {
            return {};
        }
    }

    FileDescriptor m_lock;
    std::string m_socketPath;
    unsigned m_userID;
    LocalChannels::Handler m_handler;
    FileDescriptor m_listener;
    FileDescriptor m_wake;
    struct stat m_bound {};
    std::list<Client> m_clients; // touched by the serving thread only
    std::thread m_thread;
};

class Connection final : public ChannelConnection {
public:
    explicit Connection(FileDescriptor socket) : m_socket(std::move(socket)) {}

    std::optional<std::string> request(std::string_view text, std::chrono::milliseconds timeout) override
    {
        if (text.find('\n') != std::string_view::npos || !sysroot_sockets::sendLine(m_socket.get(), std::string(text)))
            return std::nullopt;
        return sysroot_sockets::readLine(m_socket.get(), timeout, m_pending);
    }

private:
    FileDescriptor m_socket;
    std::string m_pending;
};

}

MacsimLocalChannels::MacsimLocalChannels(std::string sysroot, unsigned userID)
    : m_sysroot(std::move(sysroot)), m_userID(userID)
{
}

std::string MacsimLocalChannels::userDirectory(const std::string& sysroot, unsigned userID)
{
    return sysroot + "/private/var/run/macsim/users/" + std::to_string(userID);
}

std::unique_ptr<ChannelOffer> MacsimLocalChannels::offer(std::string_view service, Handler handler)
{
    refuseServiceName(service);
    std::string directory = userDirectory(m_sysroot, m_userID);
    std::string users = parentDirectory(directory);
    try {
        sysroot_sockets::makeDirectory(parentDirectory(users));
    } catch (const std::system_error& failure) {
        throw PlatformError::fromErrno(failure.code().value(), "could not offer " + std::string(service));
    }
    prepareSharedFolder(users, m_userID);
    preparePrivateFolder(directory, m_userID);
    std::string base = directory + "/" + std::string(service);
    FileDescriptor lock(::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.isOpen())
        throw PlatformError::fromErrno(errno, "could not offer " + std::string(service));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return nullptr;
        throw PlatformError::fromErrno(errno, "could not offer " + std::string(service));
    }
    try {
        return std::make_unique<Offer>(std::move(lock), base + ".sock", m_userID, std::move(handler));
    } catch (const std::system_error& failure) {
        throw PlatformError::fromErrno(failure.code().value(), "could not offer " + std::string(service));
    }
}

std::unique_ptr<ChannelConnection> MacsimLocalChannels::connect(std::string_view service)
{
    if (!isServiceName(service))
        return nullptr;
    // Only this user's folder and a socket this user made: anything another
    // user put there is no service of ours.
    std::string directory = userDirectory(m_sysroot, m_userID);
    std::string path = directory + "/" + std::string(service) + ".sock";
    std::optional<struct stat> socketFile = linkStatus(path);
    if (!isPrivateFolder(directory, m_userID) || !socketFile || !S_ISSOCK(socketFile->st_mode)
        || socketFile->st_uid != m_userID)
        return nullptr;
    // A refused socket is left where it is: its offer replaces it, and it may
    // be one that was bound this instant.
    std::optional<FileDescriptor> socket = sysroot_sockets::connectStream(path, sysroot_sockets::Leftover::Keep);
    if (!socket || peerUser(socket->get()) != m_userID)
        return nullptr;
    return std::make_unique<Connection>(std::move(*socket));
}

}
