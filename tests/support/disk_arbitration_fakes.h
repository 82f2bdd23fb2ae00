#pragma once

#include "agent/mount_guard_uuid.h"
#include "platform/disk_arbitration.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ferrolatch::testing {

// Disk Arbitration whose disks and claims the test sets up. Every call to it
// and to its session lands in calls; the session keeps what the guard
// registers, so a test can attach a disk the way Disk Arbitration reports it.
class FakeDiskArbitration final : public DiskArbitration {
public:
    class Session final : public DiskArbitrationSession {
    public:
        explicit Session(FakeDiskArbitration& owner) : calls(owner.calls), m_owner(owner) {}
        ~Session() override
        {
            calls.push_back("release session");
            m_owner.session = nullptr;
        }

        Registration registerDiskPeekCallback(PeekCallback callback) override
        {
            calls.push_back("register peek");
            peek = std::move(callback);
            return 1;
        }
        Registration registerDiskMountApprovalCallback(MountApprovalCallback callback) override
        {
            calls.push_back("register mount approval");
            approval = std::move(callback);
            return 2;
        }
        void setDispatchQueue(std::optional<std::string_view> label) override
        {
            calls.push_back(label ? "schedule on " + std::string(*label) : "unschedule");
        }
        void unregisterCallback(Registration registration) override
        {
            calls.push_back(registration == 1   ? "unregister peek"
                            : registration == 2 ? "unregister mount approval"
                                                : "unregister what was never registered");
        }
        std::optional<DiskDescription> copyDescription(const DiskReference& disk) override
        {
            duringPortCall();
            auto found = m_owner.descriptions.find(disk.bsdName);
            return found == m_owner.descriptions.end() ? std::nullopt : found->second;
        }
        bool isClaimed(const DiskReference& disk) override
        {
            duringPortCall();
            return claimed.contains(disk.bsdName);
        }
        void claim(const DiskReference& disk, ClaimReleaseCallback release, ClaimCallback done) override
        {
            duringPortCall();
            calls.push_back("claim " + disk.bsdName);
            if (m_owner.ignoresClaims)
                return;
            if (!claimResult) {
                claimed.insert(disk.bsdName);
                releaseCallback = std::move(release);
            }
            done(disk, claimResult);
        }

        // What Disk Arbitration does when another client wants the disk.
        std::optional<DiskDissenter> requestRelease(const DiskReference& disk)
        {
            std::optional<DiskDissenter> kept = releaseCallback(disk);
            if (!kept)
                claimed.erase(disk.bsdName);
            return kept;
        }

        std::vector<std::string>& calls;
        std::set<std::string> claimed;
        std::optional<DiskDissenter> claimResult; // what a claim answers; none claims the disk
        std::function<void()> duringPortCall = [] {};
        PeekCallback peek;
        MountApprovalCallback approval;

    private:
        FakeDiskArbitration& m_owner;
        ClaimReleaseCallback releaseCallback;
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
        if (session && session->peek)
            session->peek({device, 0});
    }

    std::vector<std::string> calls;
    std::map<std::string, std::optional<DiskDescription>> descriptions; // by device; none: no description
    bool canCreate = true;
    bool ignoresClaims = false; // a claim is recorded but never answered
    Session* session = nullptr; // the live one
    int sessions = 0;           // created so far
};

}
