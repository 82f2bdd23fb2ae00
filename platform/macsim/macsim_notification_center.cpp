/*
 * Carries distributed notifications and workspace volume events between processes of the virtual
 * Mac as one-line JSON datagrams. `post` hands a message to the sockets of the sysroot's
 * notification directory. The first `observe` binds this center's own socket there and starts a
 * listener thread. That thread parses each datagram and posts a task to the main loop, which calls
 * the matching observers. The thread, the queued tasks and the center share `Shared` through a
 * `shared_ptr`. The destructor empties the observer maps, wakes and joins the thread, then removes
 * the socket.
 */
#include "platform/macsim/macsim_notification_center.h"

#include "common/errors.h"
#include "platform/macsim/sysroot_sockets.h"
#include "platform/macsim/virtual_mac_location.h"
#include "platform/posix/file_descriptor.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ferrolatch {

using nlohmann::json;

namespace {

// The wire names of volume events. A value outside the enum falls back to "did-mount".
const char* eventName(VolumeEventKind kind)
{
    switch (kind) {
    case VolumeEventKind::DidMount:
        return "did-mount";
    case VolumeEventKind::DidUnmount:
        return "did-unmount";
    case VolumeEventKind::DidRenameVolume:
        return "did-rename-volume";
    }
    return "did-mount";
}

// The inverse of `eventName`, found by trying each kind. An unknown name gives none, and the
// listener then drops the message.
std::optional<VolumeEventKind> eventKind(const std::string& name)
{
    for (VolumeEventKind kind :
         {VolumeEventKind::DidMount, VolumeEventKind::DidUnmount, VolumeEventKind::DidRenameVolume}) {
        if (name == eventName(kind))
            return kind;
    }
    return std::nullopt;
}

}

std::string distributedNotificationMessage(std::string_view name)
{
    // `dump(-1)` keeps the message on one line. With `replace`, invalid UTF-8 in the name is
    // replaced rather than thrown. For example, "X" gives {"distributed":"X"}.
    return json {{"distributed", std::string(name)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string volumeEventMessage(VolumeEventKind kind, const std::string& path)
{
    return json {{"workspace", eventName(kind)}, {"path", path}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What the listening thread and tasks queued on the main loop share with the
// center; they hold it so that a notification arriving as the center goes
// away finds its observers gone rather than freed memory.
struct MacsimNotificationCenter::Shared {
    // Guards the token counter and both observer maps. The listener thread, the main loop's tasks
    // and the public methods all take it.
    std::mutex mutex;
    // One counter feeds both maps, so a token names exactly one observer and `removeObserver` can
    // erase from both maps without knowing its kind. The first token is 1.
    Token lastToken = 0;
    std::map<Token, std::pair<std::string, Notifications::Observer>> named;
    std::map<Token, VolumeEvents::Observer> volumes;
    std::string socketPath;
    FileDescriptor socket;
    FileDescriptor wake;
    std::thread listener;
};

MacsimNotificationCenter::MacsimNotificationCenter(std::string sysroot, MainLoop& mainLoop)
    : m_sysroot(std::move(sysroot)), m_mainLoop(mainLoop), m_shared(std::make_shared<Shared>())
{
}

// The maps are emptied first, so a task already queued on the main loop finds no observers to
// call. The wake and join happen only if `listen` started a thread, and the socket is unlinked
// once the thread has stopped reading it.
MacsimNotificationCenter::~MacsimNotificationCenter()
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->named.clear();
        m_shared->volumes.clear();
    }
    if (m_shared->listener.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(m_shared->wake.get(), &one, sizeof one);
        m_shared->listener.join();
        ::unlink(m_shared->socketPath.c_str());
    }
}

void MacsimNotificationCenter::post(std::string_view name)
{
    sysroot_sockets::postToAll(sysroot_sockets::notificationDirectory(m_sysroot),
                               distributedNotificationMessage(name));
}

Notifications::Token MacsimNotificationCenter::observe(std::string_view name, Notifications::Observer observer)
{
    // `listen` may throw, for example when no virtual Mac exists, and then no observer is
    // registered.
    listen();
    std::lock_guard lock(m_shared->mutex);
    Token token = ++m_shared->lastToken;
    m_shared->named[token] = {std::string(name), std::move(observer)};
    return token;
}

VolumeEvents::Token MacsimNotificationCenter::observe(VolumeEvents::Observer observer)
{
    listen();
    std::lock_guard lock(m_shared->mutex);
    Token token = ++m_shared->lastToken;
    m_shared->volumes[token] = std::move(observer);
    return token;
}

// A token that is unknown or already removed changes nothing.
void MacsimNotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->named.erase(token);
    m_shared->volumes.erase(token);
}

// The socket exists from the first observer on, so a process that observes
// nothing costs the posters nothing.
void MacsimNotificationCenter::listen()
{
    // The lock is held through the whole setup, so two first observers racing each other start one
    // thread.
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->listener.joinable())
        return;
    // Counts the centers of this process. The socket is named pid-count, so the second center of
    // process 312 binds "312-2.sock", and no two centers share a path.
    static std::atomic<unsigned> centers {0};
    std::string directory = sysroot_sockets::notificationDirectory(m_sysroot);
    // Nothing is written where no virtual Mac was made.
    if (::access(virtual_mac::stateFile(m_sysroot).c_str(), F_OK) != 0)
        throw PlatformError::fromErrno(ENOENT, "observe notifications");
    try {
        sysroot_sockets::makeDirectory(directory);
        m_shared->socketPath =
            directory + "/" + std::to_string(::getpid()) + "-" + std::to_string(++centers) + ".sock";
        m_shared->socket = sysroot_sockets::bindDatagram(m_shared->socketPath);
    } catch (const std::system_error& failure) {
        throw PlatformError::fromErrno(failure.code().value(), "observe notifications");
    }
    m_shared->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC));
    std::shared_ptr<Shared> shared = m_shared;
    MainLoop& loop = m_mainLoop;
    // The thread captures its own copy of `shared`, not `this`, so its tasks outlive the center
    // safely.
    m_shared->listener = std::thread([shared, &loop] {
        // Runs until the eventfd is written or the wait fails.
        while (sysroot_sockets::waitReadableUnlessWoken(shared->socket.get(), shared->wake.get())) {
            char buffer[65536];
            ssize_t count = ::recv(shared->socket.get(), buffer, sizeof buffer, 0);
            // A failed or empty receive is skipped; the loop waits again.
            if (count <= 0)
                continue;
            // With exceptions off, unparsable text yields a value that is not an object and is
            // dropped.
            json message = json::parse(std::string(buffer, static_cast<std::size_t>(count)), nullptr, false);
            if (!message.is_object())
                continue;
            if (message.contains("distributed") && message["distributed"].is_string()) {
                std::string name = message["distributed"];
                // Matching observers are copied under the lock and called after it is released.
                // `std::mutex` is not recursive, so an observer that calls `observe` or
                // `removeObserver` would otherwise deadlock.
                loop.post([shared, name] {
                    std::vector<Notifications::Observer> observers;
                    {
                        std::lock_guard held(shared->mutex);
                        for (const auto& [token, entry] : shared->named) {
                            if (entry.first == name)
                                observers.push_back(entry.second);
                        }
                    }
                    for (const auto& observer : observers)
                        observer();
                });
            } else if (message.contains("workspace") && message["workspace"].is_string() && message.contains("path")
                       && message["path"].is_string()) {
                // A "workspace" name other than the three known events is ignored.
                auto kind = eventKind(message["workspace"]);
                if (!kind)
                    continue;
                VolumeEvent event {*kind, message["path"]};
                loop.post([shared, event] {
                    std::vector<VolumeEvents::Observer> observers;
                    {
                        std::lock_guard held(shared->mutex);
                        // Every volume observer receives every event; nothing is filtered by path.
                        for (const auto& [token, observer] : shared->volumes)
                            observers.push_back(observer);
                    }
                    for (const auto& observer : observers)
                        observer(event);
                });
            }
        }
    });
}

}
