#pragma once

#include "agent/mount_guard_uuid.h"
#include "platform/disk_arbitration.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ferrolatch::testing {

// Disk Arbitration whose disks and claims the test sets up. Every call to it
// and to its session lands in calls; the session keeps what the guard
// registers, so a test can attach a disk the way Disk Arbitration reports it.
// With onItsQueue a scheduled session answers on a serial queue of its own
// thread, as the real one does: what a tool asks (arrive, approves,
// requestRelease) then waits for the queue, and a claim is answered there.
class FakeDiskArbitration final : public DiskArbitration {
public:
    class Session final : public DiskArbitrationSession {
    public:
        explicit Session(FakeDiskArbitration& owner) : calls(owner.calls), m_owner(owner) {}
        ~Session() override
        {
            stopQueue();
            note("release session");
            m_owner.session = nullptr;
        }

        Registration registerDiskPeekCallback(PeekCallback callback) override
        {
            std::lock_guard lock(m_mutex);
            calls.push_back("register peek");
            peek = std::move(callback);
            return 1;
        }
        Registration registerDiskMountApprovalCallback(MountApprovalCallback callback) override
        {
            std::lock_guard lock(m_mutex);
            calls.push_back("register mount approval");
            approval = std::move(callback);
            return 2;
        }
        void setDispatchQueue(std::optional<std::string_view> label) override
        {
            note(label ? "schedule on " + std::string(*label) : "unschedule");
            if (!m_owner.onItsQueue)
                return;
            if (!label) {
                stopQueue();
                return;
            }
            std::lock_guard lock(m_mutex);
            m_stopping = false;
            m_worker = std::thread([this] { serve(); });
        }
        void unregisterCallback(Registration registration) override
        {
            std::lock_guard lock(m_mutex);
            if (registration == 1) {
                calls.push_back("unregister peek");
                peek = nullptr;
            } else if (registration == 2) {
                calls.push_back("unregister mount approval");
                approval = nullptr;
            } else {
                calls.push_back("unregister what was never registered");
            }
        }
        std::optional<DiskDescription> copyDescription(const DiskReference& disk) override
        {
            duringPortCall();
            std::lock_guard lock(m_mutex);
            auto found = m_owner.descriptions.find(disk.bsdName);
            return found == m_owner.descriptions.end() ? std::nullopt : found->second;
        }
        bool isClaimed(const DiskReference& disk) override
        {
            duringPortCall();
            std::lock_guard lock(m_mutex);
            return claimed.contains(disk.bsdName);
        }
        void claim(const DiskReference& disk, ClaimReleaseCallback release, ClaimCallback done) override
        {
            duringPortCall();
            std::optional<DiskDissenter> result;
            {
                std::lock_guard lock(m_mutex);
                calls.push_back("claim " + disk.bsdName);
                if (m_owner.ignoresClaims)
                    return;
                result = claimResult;
                if (!result) {
                    claimed.insert(disk.bsdName);
                    m_releases[disk.bsdName] = std::move(release);
                }
            }
            if (m_worker.joinable())
                post([disk, done = std::move(done), result] { done(disk, result); });
            else
                done(disk, result);
        }

        // What Disk Arbitration does as a disk arrives: the peek callback.
        void arrive(const DiskReference& disk)
        {
            ask([this, disk] {
                PeekCallback callback = registered(&Session::peek);
                if (callback)
                    callback(disk);
                return std::optional<DiskDissenter>();
            });
        }
        // Whether a mount of the disk goes ahead: no dissent from the approval callback.
        bool approves(const DiskReference& disk)
        {
            return !ask([this, disk] {
                MountApprovalCallback callback = registered(&Session::approval);
                return callback ? callback(disk) : std::optional<DiskDissenter>();
            });
        }
        // What Disk Arbitration does when another client wants the disk:
        // the claim's holder keeps it by dissenting.
        std::optional<DiskDissenter> requestRelease(const DiskReference& disk)
        {
            return ask([this, disk] {
                ClaimReleaseCallback held;
                {
                    std::lock_guard lock(m_mutex);
                    auto found = m_releases.find(disk.bsdName);
                    if (found == m_releases.end())
                        return std::optional<DiskDissenter>();
                    held = found->second;
                }
                std::optional<DiskDissenter> kept = held(disk);
                if (!kept) {
                    std::lock_guard lock(m_mutex);
                    claimed.erase(disk.bsdName);
                    m_releases.erase(disk.bsdName);
                }
                return kept;
            });
        }

        std::vector<std::string>& calls;
        std::set<std::string> claimed;
        std::optional<DiskDissenter> claimResult; // what a claim answers; none claims the disk
        std::function<void()> duringPortCall = [] {};
        PeekCallback peek;
        MountApprovalCallback approval;

    private:
        void note(std::string call)
        {
            std::lock_guard lock(m_mutex);
            calls.push_back(std::move(call));
        }
        template <typename Callback> Callback registered(Callback Session::*callback)
        {
            std::lock_guard lock(m_mutex);
            return this->*callback;
        }
        // On the queue when there is one, waiting for its answer; at once otherwise.
        std::optional<DiskDissenter> ask(std::function<std::optional<DiskDissenter>()> question)
        {
            if (!m_worker.joinable())
                return question();
            auto answer = std::make_shared<std::promise<std::optional<DiskDissenter>>>();
            std::future<std::optional<DiskDissenter>> future = answer->get_future();
            post([answer, question] { answer->set_value(question()); });
            return future.get();
        }
        void post(std::function<void()> task)
        {
            {
                std::lock_guard lock(m_mutex);
                m_tasks.push_back(std::move(task));
            }
            m_wake.notify_one();
        }
        void serve()
        {
            std::unique_lock lock(m_mutex);
            for (;;) {
                m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
                if (m_tasks.empty())
                    return;
                std::function<void()> task = std::move(m_tasks.front());
                m_tasks.pop_front();
                lock.unlock();
                task();
                lock.lock();
            }
        }
        // Runs what is queued, then ends the queue's thread.
        void stopQueue()
        {
            std::thread worker;
            {
                std::lock_guard lock(m_mutex);
                m_stopping = true;
                worker = std::move(m_worker);
            }
            m_wake.notify_all();
            if (worker.joinable())
                worker.join();
        }

        FakeDiskArbitration& m_owner;
        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::deque<std::function<void()>> m_tasks;
        std::thread m_worker;
        bool m_stopping = false;
        std::map<std::string, ClaimReleaseCallback> m_releases; // by device, while claimed
    };

    std::unique_ptr<DiskArbitrationSession> createSession() override
    {
        calls.push_back("create session");
        if (!canCreate)
            return nullptr;
        auto created = std::make_unique<Session>(*this);
        session = created.get();
        ++sessions;
        return created;
    }

    // A volume's description as it gives its UUID.
    void describe(const std::string& device, const std::string& uuid)
    {
        descriptions[device] = DiskDescription {*createCFUUIDFromString(uuid)};
    }
    // Offers a volume as its disk arrives.
    void peek(const std::string& device, const std::string& uuid)
    {
        describe(device, uuid);
        if (session)
            session->arrive({device, 0});
    }

    std::vector<std::string> calls;
    std::map<std::string, std::optional<DiskDescription>> descriptions; // by device; none: no description
    bool canCreate = true;
    bool ignoresClaims = false; // a claim is recorded but never answered
    bool onItsQueue = false;    // a scheduled session answers on its own thread
    Session* session = nullptr; // the live one
    int sessions = 0;           // created so far
};

}
