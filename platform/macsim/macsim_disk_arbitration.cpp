/*
 * Emulates Disk Arbitration for a virtual Mac. Each Session listens on a Unix socket under the
 * sysroot, where tools send one line per connection to peek at a disk, approve a mount or release
 * a claim. An accept thread reads each request and records a short-lived description of the disk.
 * It then either answers at once or queues the registered callback on a worker thread that
 * setDispatchQueue starts. Claims are files shared through arbitration_wire and tagged with the
 * session's socket path, while m_claims keeps each claim's release callback.
 */
#include "platform/macsim/macsim_disk_arbitration.h"

#include "common/uuid_text.h"
#include "platform/macsim/virtual_mac_location.h"

#include "platform/macsim/arbitration_wire.h"
#include "platform/macsim/sysroot_sockets.h"
#include "platform/posix/file_descriptor.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ferrolatch {

namespace {

using arbitration_wire::Request;
using Client = std::shared_ptr<FileDescriptor>;

// Bound on m_descriptions; beyond it the lowest handle, which is the oldest, is dropped.
constexpr std::size_t keptDescriptions = 256;

void answer(const Client& client, const std::optional<DiskDissenter>& dissenter)
{
    sysroot_sockets::sendLine(client->get(), arbitration_wire::encodeAnswer(dissenter));
}

class Session final : public DiskArbitrationSession {
public:
    Session(std::string sysroot, std::string socketPath)
        : m_sysroot(std::move(sysroot)), m_socketPath(std::move(socketPath)),
          m_listener(sysroot_sockets::listenStream(m_socketPath)), m_wake(::eventfd(0, EFD_CLOEXEC))
    {
        if (!m_wake.isOpen())
            throw std::system_error(errno, std::generic_category(), "eventfd");
        m_acceptThread = std::thread([this] { acceptLoop(); });
    }

    ~Session() override
    {
        // Wakes the accept thread from its wait so the join can return; the write's result is
        // ignored.
        std::uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
        m_acceptThread.join();
        ::unlink(m_socketPath.c_str());
        m_listener.close();
        // The queue is stopped before m_claims is swapped out, so no release task can still be
        // editing it afterwards.
        stopQueue();
        // A session's claims end with it.
        std::map<std::string, Release> claims;
        {
            std::lock_guard lock(m_mutex);
            claims.swap(m_claims);
        }
        for (const auto& [disk, release] : claims) {
            // Only claim files that still name this session's socket are removed, so a claim
            // another session has since taken survives.
            if (auto claim = arbitration_wire::currentClaim(m_sysroot, disk); claim && claim->session == m_socketPath)
                arbitration_wire::removeClaim(m_sysroot, disk);
        }
    }

    Registration registerDiskPeekCallback(PeekCallback callback) override
    {
        std::lock_guard lock(m_mutex);
        // Replaces any earlier peek callback, since a session holds one callback of each kind.
        // Tokens start at 1, so the default token 0 is never handed out.
        m_peek = {++m_lastRegistration, std::make_shared<PeekCallback>(std::move(callback))};
        return m_peek.token;
    }

    Registration registerDiskMountApprovalCallback(MountApprovalCallback callback) override
    {
        std::lock_guard lock(m_mutex);
        m_approval = {++m_lastRegistration, std::make_shared<MountApprovalCallback>(std::move(callback))};
        return m_approval.token;
    }

    void setDispatchQueue(std::optional<std::string_view> label) override
    {
        // The label's text is unused: any label starts the single worker and an absent one stops
        // it. A restart after a stop resets m_stopping.
        if (!label) {
            stopQueue();
            return;
        }
        std::lock_guard lock(m_mutex);
        if (m_worker.joinable())
            return;
        m_stopping = false;
        m_worker = std::thread([this] { runQueue(); });
    }

    void unregisterCallback(Registration registration) override
    {
        std::lock_guard lock(m_mutex);
        if (m_peek.token == registration)
            m_peek = {};
        if (m_approval.token == registration)
            m_approval = {};
    }

    std::optional<DiskDescription> copyDescription(const DiskReference& disk) override
    {
        std::lock_guard lock(m_mutex);
        auto found = m_descriptions.find(disk.handle);
        // The handle alone is not enough; the BSD name must match too, and a handle already
        // evicted past keptDescriptions gives nullopt.
        if (found == m_descriptions.end() || found->second.first != disk.bsdName)
            return std::nullopt;
        DiskDescription description;
        if (const auto& uuid = found->second.second) {
            // A UUID text that does not parse leaves volumeUUID unset instead of failing.
            if (auto bytes = uuidBytesFromText(*uuid))
                description.volumeUUID = disk_uuid::Value {*bytes};
        }
        return description;
    }

    bool isClaimed(const DiskReference& disk) override
    {
        return arbitration_wire::currentClaim(m_sysroot, disk.bsdName).has_value();
    }

    void claim(const DiskReference& disk, ClaimReleaseCallback release, ClaimCallback done) override
    {
        std::optional<DiskDissenter> refusal;
        // The claim file records this process's pid and socket path. If createClaim fails, another
        // owner holds the disk and the caller receives kDAReturnExclusiveAccess.
        if (arbitration_wire::createClaim(m_sysroot, disk.bsdName, {static_cast<long>(::getpid()), m_socketPath})) {
            std::lock_guard lock(m_mutex);
            m_claims[disk.bsdName] = std::make_shared<ClaimReleaseCallback>(std::move(release));
        } else {
            refusal = DiskDissenter {kDAReturnExclusiveAccess, ""};
        }
        // The outcome arrives later on the queue, as Disk Arbitration reports it.
        if (done)
            enqueue([disk, refusal, done = std::move(done)] { done(disk, refusal); });
    }

private:
    // A registered callback, shared with the tasks that run it so that an
    // unregistration while one is queued leaves that one intact.
    template <typename Callback> struct Registered {
        Registration token = 0;
        std::shared_ptr<Callback> callback;
    };
    using Release = std::shared_ptr<ClaimReleaseCallback>;

    void acceptLoop()
    {
        // Runs until waitReadableUnlessWoken returns false; the destructor writes to m_wake before
        // joining this thread. A failed accept is skipped.
        while (sysroot_sockets::waitReadableUnlessWoken(m_listener.get(), m_wake.get())) {
            int accepted = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0)
                continue;
            // Requests are served one at a time on this thread. The client is shared so that
            // queued tasks can still answer it after serve returns.
            serve(std::make_shared<FileDescriptor>(accepted));
        }
    }

    void serve(const Client& client)
    {
        std::string pending;
        auto line = sysroot_sockets::readLine(client->get(), sysroot_sockets::answerTimeout, pending);
        // A missing, timed-out or undecodable line ends the connection with no answer.
        auto message = line ? arbitration_wire::decodeMessage(*line) : std::nullopt;
        if (!message)
            return;
        DiskReference disk {message->disk, 0};
        std::unique_lock lock(m_mutex);
        // Every request gets a fresh handle, even for a disk seen before, so each callback
        // receives its own DiskReference.
        disk.handle = ++m_lastHandle;
        m_descriptions[disk.handle] = {message->disk, message->volumeUUID};
        // Callbacks look descriptions up while they run; old disks need not stay.
        if (m_descriptions.size() > keptDescriptions)
            m_descriptions.erase(m_descriptions.begin());
        // Read under the lock. Without a running worker, requests are answered at once with no
        // dissenter, which counts as consent.
        bool scheduled = m_worker.joinable() && !m_stopping;
        switch (message->request) {
        case Request::Peek: {
            auto peek = m_peek;
            // Unlocked before answering or enqueuing, because enqueue takes m_mutex itself; the
            // copied registration keeps the callback alive even if it is unregistered meanwhile.
            lock.unlock();
            if (!scheduled || !peek.callback || !*peek.callback)
                return answer(client, std::nullopt);
            // The answer is queued from inside the task, so it lands after anything the callback
            // itself enqueued.
            enqueue([this, client, disk, peek] {
                (*peek.callback)(disk);
                // Behind whatever the callback queued (a claim's outcome).
                enqueue([client] { answer(client, std::nullopt); });
            });
            return;
        }
        case Request::Approve: {
            auto approval = m_approval;
            lock.unlock();
            if (!scheduled || !approval.callback || !*approval.callback)
                return answer(client, std::nullopt);
            enqueue([client, disk, approval] { answer(client, (*approval.callback)(disk)); });
            return;
        }
        case Request::Release: {
            auto held = m_claims.find(disk.bsdName);
            // With no claim, an empty callback or no queue, the entry is dropped here and its file
            // released, then consent is sent.
            if (held == m_claims.end() || !held->second || !*held->second || !scheduled) {
                if (held != m_claims.end())
                    m_claims.erase(held);
                lock.unlock();
                releaseClaimFile(disk.bsdName);
                return answer(client, std::nullopt);
            }
            Release release = held->second;
            lock.unlock();
            enqueue([this, client, disk, release] {
                // A dissenter keeps the claim and is passed back to the tool; only consent removes
                // the entry and the claim file.
                std::optional<DiskDissenter> kept = (*release)(disk);
                if (!kept) {
                    {
                        std::lock_guard guard(m_mutex);
                        m_claims.erase(disk.bsdName);
                    }
                    releaseClaimFile(disk.bsdName);
                }
                answer(client, kept);
            });
            return;
        }
        }
    }

    void releaseClaimFile(const std::string& disk)
    {
        if (auto claim = arbitration_wire::currentClaim(m_sysroot, disk); claim && claim->session == m_socketPath)
            arbitration_wire::removeClaim(m_sysroot, disk);
    }

    // Tasks queued while no worker runs wait in m_tasks until setDispatchQueue starts one, unless
    // stopQueue drops them first.
    void enqueue(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_wakeQueue.notify_one();
    }

    void runQueue()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wakeQueue.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            // Stopping takes precedence over pending tasks, so nothing queued runs once stopQueue
            // has set the flag.
            if (m_stopping)
                return;
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // The lock is released while the task runs, so a task may call enqueue or other
            // session methods.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    // Callbacks stop; what was queued is dropped, and a tool waiting for an
    // answer sees the connection close, which counts as consent.
    void stopQueue()
    {
        std::thread worker;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            if (!m_worker.joinable())
                return;
            m_stopping = true;
            worker = std::move(m_worker);
            dropped.swap(m_tasks);
        }
        m_wakeQueue.notify_all();
        // std::thread::join throws when a thread joins itself, so a worker stopping its own queue
        // is detached instead and returns at its next wait.
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach(); // a callback ending its own session's queue
        else
            worker.join();
    }

    std::string m_sysroot;
    std::string m_socketPath;
    FileDescriptor m_listener;
    FileDescriptor m_wake;
    std::thread m_acceptThread;

    std::mutex m_mutex; // a leaf lock: never held while a callback runs
    std::condition_variable m_wakeQueue;
    std::deque<std::function<void()>> m_tasks;
    std::thread m_worker;
    bool m_stopping = false;
    Registration m_lastRegistration = 0;
    Registered<PeekCallback> m_peek;
    Registered<MountApprovalCallback> m_approval;
    std::uint64_t m_lastHandle = 0;
    std::map<std::uint64_t, std::pair<std::string, std::optional<std::string>>> m_descriptions;
    std::map<std::string, Release> m_claims;
};

}

// The counter is per process, so paths like "<pid>-3.sock" stay distinct across sessions. A
// system_error while creating the directory, the socket or the eventfd yields nullptr.
std::unique_ptr<DiskArbitrationSession> MacsimDiskArbitration::createSession()
{
    static std::atomic<unsigned> sessions {0};
    // Nothing is written where no virtual Mac was made.
    if (::access(virtual_mac::stateFile(m_sysroot).c_str(), F_OK) != 0)
        return nullptr;
    try {
        std::string directory = sysroot_sockets::sessionDirectory(m_sysroot);
        sysroot_sockets::makeDirectory(directory);
        std::string path = directory + "/" + std::to_string(::getpid()) + "-" + std::to_string(++sessions) + ".sock";
        return std::make_unique<Session>(m_sysroot, path);
    } catch (const std::system_error&) {
        return nullptr;
    }
}

}
