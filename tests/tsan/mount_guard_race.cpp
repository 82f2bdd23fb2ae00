// The mount guard under ThreadSanitizer: the fake Disk Arbitration, on its
// own serial queue, delivers peeks, mount approvals and release requests as
// the real one does, while the main thread enrols volumes and opens and closes
// the allowed window. The callbacks re-enter the session (description,
// claim state, claims) the way a real session lets them. Any data race ends
// the run through the sanitizer; a wrong decision ends it with status 1.
#include "agent/mount_guard.h"
#include "tests/support/disk_arbitration_fakes.h"
#include "tests/support/fakes.h"

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

using namespace ferrolatch;

namespace {

const std::string enrolled = "8B305870-F684-4DEA-BA71-8DD6A6AA608C";
const std::string other = "0F6E1C2D-3B4A-4C5D-8E7F-9A0B1C2D3E4F";

bool check(bool condition, const char* what)
{
    if (!condition)
        std::fprintf(stderr, "mount guard race: %s\n", what);
    return condition;
}

}

int main()
{
    ferrolatch::testing::FakeDiskArbitration arbitration;
    arbitration.onItsQueue = true;
    for (const char* device : {"disk5s2", "disk6s2", "disk7s2", "disk8s2", "disk9s2"})
        arbitration.describe(device, enrolled);
    ferrolatch::testing::RecordingLog log;
    bool ok = true;
    for (int life = 0; life < 3; ++life) {
        auto guard = std::make_unique<FerrolatchMountGuard>(arbitration, log, std::set<std::string> {enrolled});
        ferrolatch::testing::FakeDiskArbitration::Session& session = *arbitration.session;
        std::atomic<bool> done = false;
        std::thread tool([&] {
            for (int disk = 0; !done; ++disk) {
                DiskReference reference {"disk" + std::to_string(5 + disk % 4) + "s2", static_cast<std::uint64_t>(disk)};
                session.arrive(reference);
                session.requestRelease(reference);
                session.approves(reference);
            }
        });
        for (int round = 0; round < 1500; ++round) {
            FerrolatchMountGuard::ExplicitUnlock window = guard->beginExplicitUnlock(enrolled);
            guard->addEnrolledVolume(other);
            FerrolatchMountGuard::ExplicitUnlock overlapping = guard->beginExplicitUnlock(enrolled);
            window.end();
        }
        done = true;
        tool.join();

        // Outside the window every answer refuses again.
        DiskReference disk {"disk9s2", 1};
        session.arrive(disk);
        ok &= check(session.isClaimed(disk), "an enrolled volume was not claimed at its peek");
        ok &= check(session.requestRelease(disk).has_value(), "a claim was released outside an explicit unlock");
        ok &= check(!session.approves(disk), "a mount was approved outside an explicit unlock");
        FerrolatchMountGuard::ExplicitUnlock window = guard->beginExplicitUnlock(enrolled);
        ok &= check(!session.requestRelease(disk), "a claim was kept during an explicit unlock");
        ok &= check(session.approves(disk), "a mount was refused during an explicit unlock");
        guard.reset(); // unschedules while nothing is in flight, as the agent does at its end
    }
    return ok ? 0 : 1;
}
