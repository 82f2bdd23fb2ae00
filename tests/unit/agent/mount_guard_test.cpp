/*
 * Tests a mount guard that sits on a Disk Arbitration session. A fake Disk Arbitration records
 * lifecycle calls and replays the peek and mount-approval callbacks the guard registers, and a
 * recording log captures what the guard reports. Each test seeds disk descriptions keyed by BSD
 * name, fires callbacks, and checks whether a volume is blocked, claimed, released or reported.
 * The enrolled UUID set decides blocking, and explicit-unlock handles open windows that let an
 * enrolled volume through until the last handle ends. Two threaded tests check that the state lock
 * is never held across a port call and that callbacks can race with set changes.
 */
#include "agent/mount_guard.h"
#include "agent/mount_guard_uuid.h"
#include "common/errors.h"
#include "tests/support/disk_arbitration_fakes.h"
#include "tests/support/fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace ferrolatch {
namespace {

using ferrolatch::testing::FakeDiskArbitration;
using ferrolatch::testing::RecordingLog;

// The UUID each Bench enrolls by default; disk5s1 carries it.
constexpr const char* enrolled = "8B305870-F684-4DEA-BA71-8DD6A6AA608C";
// Never enrolled by default; disk5s2 carries it, so it exercises the path for a volume that is not
// ours.
constexpr const char* stranger = "0F6E1C2D-3B4A-4C5D-8E7F-9A0B1C2D3E4F";

// Parses a UUID literal into raw bytes; .value() throws if the text does not parse, so only
// well-formed constants belong here.
disk_uuid::Bytes bytesOf(const char* text)
{
    return createCFUUIDFromString(text).value().bytes;
}

// The tests identify disks by BSD name alone.
DiskReference disk(const std::string& name) { return {name, 0}; }

// One guard on a fresh fake, with disk5s1 holding the enrolled UUID and disk5s2 the stranger, both
// stored as plain UUID values.
struct Bench {
    FakeDiskArbitration diskArbitration;
    RecordingLog log;
    // Declared last, so it is destroyed first, while the fake and the log it refers to still
    // exist; held by pointer so a test can destroy it early.
    std::unique_ptr<FerrolatchMountGuard> guard;

    explicit Bench(std::set<std::string> uuids = {enrolled})
    {
        // Descriptions are added after the guard exists because they are looked up only when a
        // callback fires, not at construction.
        guard = std::make_unique<FerrolatchMountGuard>(diskArbitration, log, std::move(uuids));
        diskArbitration.descriptions["disk5s1"] = DiskDescription {disk_uuid::Value {bytesOf(enrolled)}};
        diskArbitration.descriptions["disk5s2"] = DiskDescription {disk_uuid::Value {bytesOf(stranger)}};
    }
    // The session the fake created for this guard; valid only once the guard has been constructed.
    FakeDiskArbitration::Session& session() { return *diskArbitration.session; }
    // What Disk Arbitration calls, through what the guard registered.
    void peek(const std::string& name) { session().peek(disk(name)); }
    // Returns a dissenter when the mount is refused and nothing when it is allowed.
    std::optional<DiskDissenter> approve(const std::string& name) { return session().approval(disk(name)); }
};

// Setup must create, register both callbacks and schedule on the queue, and teardown must undo
// those steps in reverse order.
TEST(MountGuard, StartsAndStopsInItsOrder)
{
    FakeDiskArbitration diskArbitration;
    RecordingLog log;
    {
        FerrolatchMountGuard guard(diskArbitration, log, {enrolled});
        EXPECT_EQ(diskArbitration.calls,
                  (std::vector<std::string> {"create session", "register peek", "register mount approval",
                                             "schedule on com.quorvel.ferrolatch.mount-approval"}));
        // Cleared so that only the calls made by the destructor are compared next.
        diskArbitration.calls.clear();
    }
    EXPECT_EQ(diskArbitration.calls, (std::vector<std::string> {"unschedule", "unregister peek",
                                                                "unregister mount approval", "release session"}));

    // With session creation failing, the constructor throws rather than leaving a guard without a
    // session; the empty enrolled set plays no part here.
    diskArbitration.canCreate = false;
    try {
        FerrolatchMountGuard guard(diskArbitration, log, {});
        FAIL() << "a guard without a session";
    } catch (const ProofError& error) {
        EXPECT_STREQ(error.what(), "Ferrolatch could not create a Disk Arbitration session");
    }
}

// One row per scenario: alreadyClaimed marks the disk as held by another party before the peek,
// blocked is the expected verdict from both shouldBlock and mount approval, and claims says
// whether a peek issues exactly one claim call.
struct GuardCase {
    std::string name;
    std::set<std::string> enrolled;
    std::set<std::string> allowed;
    std::string disk;
    bool alreadyClaimed = false;
    bool blocked;
    bool claims;
};

TEST(MountGuard, DecidesByEnrolledAndAllowedUUIDs)
{
    // The enrolled UUID in lower case. The guard compares entries as given against upper-case
    // normalised text, so an entry inserted this way matches nothing and the volume is not
    // blocked.
    std::string lower = "8b305870-f684-4dea-ba71-8dd6a6aa608c";
    std::vector<GuardCase> cases = {
        {"enrolled", {enrolled}, {}, "disk5s1", false, true, true},
        {"enrolled and allowed", {enrolled}, {enrolled}, "disk5s1", false, false, false},
        {"only allowed", {}, {enrolled}, "disk5s1", false, false, false},
        {"another volume", {enrolled}, {}, "disk5s2", false, false, false},
        {"inserted in lower case", {lower}, {}, "disk5s1", false, false, false},
        {"already claimed by someone else", {enrolled}, {}, "disk5s1", true, true, false},
        {"no description", {enrolled}, {}, "disk9s1", false, false, false},
        {"a description without a UUID", {enrolled}, {}, "disk6s1", false, false, false},
        {"a UUID of another kind", {enrolled}, {}, "disk7s1", false, false, false},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(c.enrolled);
        // A description with no UUID and one whose UUID has an unrecognised kind; neither
        // normalises, so neither disk is blocked or claimed.
        bench.diskArbitration.descriptions["disk6s1"] = DiskDescription {};
        bench.diskArbitration.descriptions["disk7s1"] = DiskDescription {disk_uuid::Other {"CFString"}};
        // The handles are kept alive for the whole iteration, so each allowed UUID stays inside
        // its explicit-unlock window while the checks run.
        std::vector<FerrolatchMountGuard::ExplicitUnlock> windows;
        for (const std::string& uuid : c.allowed)
            windows.push_back(bench.guard->beginExplicitUnlock(uuid));
        // A disk someone else has already claimed is still blocked, but the peek does not try to
        // claim it again.
        if (c.alreadyClaimed)
            bench.session().claimed.insert(c.disk);

        EXPECT_EQ(bench.guard->shouldBlock(disk(c.disk)), c.blocked);
        std::optional<DiskDissenter> approval = bench.approve(c.disk);
        if (c.blocked)
            EXPECT_EQ(approval, (DiskDissenter {kDAReturnNotPermitted, "Ferrolatch handles this encrypted volume"}));
        else
            EXPECT_FALSE(approval);

        // Cleared so that the count below holds only what the peek itself did.
        bench.session().calls.clear();
        bench.peek(c.disk);
        // An enrolled volume is claimed once on peek, except inside an explicit unlock or when it
        // is already claimed.
        EXPECT_EQ(bench.session().calls.size(), c.claims ? 1u : 0u);
    }
}

// The plain, NSUUID and CFUUID kinds built from the same bytes must all normalise to the same
// upper-case text and all be blocked when enrolled.
TEST(MountGuard, AnyUUIDKindNormalisesToTheSameText)
{
    disk_uuid::Bytes bytes = bytesOf(enrolled);
    for (const DiskUUIDValue& value :
         {DiskUUIDValue {disk_uuid::Value {bytes}}, DiskUUIDValue {disk_uuid::NSUUID {bytes}},
          DiskUUIDValue {disk_uuid::CFUUID {bytes}}}) {
        EXPECT_EQ(normalizedVolumeUUID(value), std::optional<std::string>(enrolled));
        Bench bench;
        bench.diskArbitration.descriptions["disk8s1"] = DiskDescription {value};
        EXPECT_TRUE(bench.guard->shouldBlock(disk("disk8s1")));
    }
    // A value of any other kind has no normalised text.
    EXPECT_FALSE(normalizedVolumeUUID(disk_uuid::Other {"CFNumber"}));
}

// Each claim attempt logs its success or failure once, and a peek on a disk that is already
// claimed logs nothing.
TEST(MountGuard, ClaimsLogTheirOutcomeOnce)
{
    Bench bench;
    bench.peek("disk5s1");
    bench.peek("disk5s1"); // claimed now: not again
    bench.session().claimResult = DiskDissenter {kDAReturnExclusiveAccess, "busy"};
    // A second disk with the enrolled UUID, so its peek attempts a claim, which the fake now
    // refuses with the result set above.
    bench.diskArbitration.descriptions["disk8s1"] = bench.diskArbitration.descriptions["disk5s1"];
    bench.peek("disk8s1");
    EXPECT_EQ(bench.log.lines, (std::vector<std::string> {
                                   "Ferrolatch claimed an enrolled encrypted volume before automatic handling",
                                   "Ferrolatch could not claim an enrolled encrypted volume"}));
}

// Outside a window a release request is refused with exclusive access and the claim is kept;
// inside one it is granted and the mount is approved; once the window closes, mounts are blocked
// again.
TEST(MountGuard, ReleasesItsClaimOnlyDuringAnExplicitUnlock)
{
    Bench bench;
    bench.peek("disk5s1");
    // The claim's log line is dropped so that only the release and block lines are compared below.
    bench.log.lines.clear();

    EXPECT_EQ(bench.session().requestRelease(disk("disk5s1")),
              (DiskDissenter {kDAReturnExclusiveAccess, "Ferrolatch handles this encrypted volume"}));
    EXPECT_TRUE(bench.session().claimed.contains("disk5s1"));

    {
        FerrolatchMountGuard::ExplicitUnlock window = bench.guard->beginExplicitUnlock(enrolled);
        EXPECT_FALSE(bench.session().requestRelease(disk("disk5s1")));
        EXPECT_FALSE(bench.approve("disk5s1"));
    }
    EXPECT_TRUE(bench.approve("disk5s1"));

    EXPECT_EQ(bench.log.lines,
              (std::vector<std::string> {"Ferrolatch retained its disk claim to suppress the generic APFS unlock prompt",
                                         "Ferrolatch released its disk claim for an explicit unlock",
                                         "Ferrolatch blocked an automatic mount for an enrolled encrypted volume"}));
}

// The agent's own unlock and a command's may overlap on one volume: it stays
// allowed until the last window closes, and ending a handle twice, or after
// the guard has gone, changes nothing.
TEST(MountGuard, OverlappingWindowsCloseWithTheLastHandle)
{
    Bench bench;
    FerrolatchMountGuard::ExplicitUnlock agent = bench.guard->beginExplicitUnlock(enrolled);
    FerrolatchMountGuard::ExplicitUnlock command = bench.guard->beginExplicitUnlock(enrolled);
    EXPECT_TRUE(bench.guard->explicitUnlockInProgress(enrolled));
    // A second end on the same handle must not close the window that command still holds.
    agent.end();
    agent.end();
    EXPECT_FALSE(bench.guard->shouldBlock(disk("disk5s1")));
    // Moving transfers the window, so the moved-from handle's end does nothing and the volume
    // stays allowed.
    FerrolatchMountGuard::ExplicitUnlock moved = std::move(command);
    command.end(); // moved from: owns no window
    EXPECT_FALSE(bench.guard->shouldBlock(disk("disk5s1")));
    // The last open handle ends, so the enrolled volume is blocked again and no unlock is in
    // progress.
    moved.end();
    EXPECT_TRUE(bench.guard->shouldBlock(disk("disk5s1")));
    EXPECT_FALSE(bench.guard->explicitUnlockInProgress(enrolled));

    // The guard is destroyed while this handle is still open; ending the handle afterwards must
    // simply return.
    FerrolatchMountGuard::ExplicitUnlock late = bench.guard->beginExplicitUnlock(enrolled);
    bench.guard.reset();
    late.end();
}

TEST(MountGuard, SetChangesTakeEffectAtTheNextCallback)
{
    // An empty enrolled set: nothing is blocked until a UUID is added.
    Bench bench(std::set<std::string> {});
    EXPECT_FALSE(bench.guard->shouldBlock(disk("disk5s1")));
    bench.guard->addEnrolledVolume(enrolled);
    EXPECT_TRUE(bench.guard->shouldBlock(disk("disk5s1")));
    // Removal takes effect at the very next callback, so approval no longer dissents.
    bench.guard->removeEnrolledVolume(enrolled); // a forgotten drive
    EXPECT_FALSE(bench.guard->shouldBlock(disk("disk5s1")));
    EXPECT_FALSE(bench.approve("disk5s1"));
}

// Every volume offered as its disk arrives is reported, enrolled or not, on
// the callback queue and before the guard claims it.
TEST(MountGuard, ReportsEachVolumeThatAppears)
{
    FakeDiskArbitration diskArbitration;
    RecordingLog log;
    std::vector<std::string> appeared;
    // With the number of claims held as each is reported: the enrolled one's comes after.
    FerrolatchMountGuard guard(diskArbitration, log, {enrolled}, [&](const std::string& uuid) {
        appeared.push_back(uuid + " " + std::to_string(diskArbitration.session->claimed.size()));
    });
    // disk5s1 stores the enrolled UUID as a CFUUID and disk6s1 has no UUID at all.
    diskArbitration.descriptions["disk5s1"] = DiskDescription {disk_uuid::CFUUID {bytesOf(enrolled)}};
    diskArbitration.descriptions["disk5s2"] = DiskDescription {disk_uuid::Value {bytesOf(stranger)}};
    diskArbitration.descriptions["disk6s1"] = DiskDescription {};
    for (const char* name : {"disk5s1", "disk5s2", "disk6s1"})
        diskArbitration.session->peek(disk(name));
    // The enrolled volume is reported with 0 claims because its claim follows the report. The
    // stranger is reported with 1 because disk5s1's claim is in place by then. disk6s1 has no UUID
    // and is not reported.
    EXPECT_EQ(appeared, (std::vector<std::string> {std::string(enrolled) + " 0", std::string(stranger) + " 1"}));
}

// Every port call checks, from another thread, that the state lock is free:
// holding it across a Disk Arbitration call would deadlock a re-entrant session.
TEST(MountGuard, NeverHoldsItsLockAcrossAPortCall)
{
    Bench bench;
    int probes = 0;
    // This hook runs inside each port call. A second thread tries to take the state lock through
    // addEnrolledVolume and must finish within two seconds; if the caller held the lock, it would
    // not.
    bench.session().duringPortCall = [&] {
        ++probes;
        // As a side effect, the stranger becomes enrolled.
        auto other = std::async(std::launch::async, [&] { bench.guard->addEnrolledVolume(stranger); });
        EXPECT_EQ(other.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the state lock was held";
    };
    bench.peek("disk5s1");
    bench.approve("disk5s1");
    // The release callback is invoked directly, so this path is probed too.
    bench.guard->claimReleaseCallback(disk("disk5s1"));
    // Together the peek, approval and release paths must make at least four port calls, each of
    // them probed.
    EXPECT_GE(probes, 4);
}

// Callbacks on the callback thread while the main thread opens and closes the
// allowed window; run under ThreadSanitizer as well.
TEST(MountGuard, CallbacksAndSetChangesRunConcurrently)
{
    Bench bench;
    std::atomic<bool> done = false;
    std::atomic<int> approvals = 0;
    // Keeps firing approval callbacks on a second thread until the main thread finishes its
    // rounds.
    std::thread callbacks([&] {
        while (!done) {
            if (!bench.approve("disk5s1"))
                ++approvals;
        }
    });
    // Each round opens a window that closes at the end of the loop body and inserts the same UUID
    // again, so the set churns without growing.
    for (int round = 0; round < 2000; ++round) {
        FerrolatchMountGuard::ExplicitUnlock window = bench.guard->beginExplicitUnlock(enrolled);
        bench.guard->addEnrolledVolume(stranger);
    }
    done = true;
    callbacks.join();
    // With every window closed, disk5s1 is blocked, and disk5s2 is blocked because the stranger
    // was enrolled during the rounds.
    EXPECT_TRUE(bench.guard->shouldBlock(disk("disk5s1")));
    EXPECT_TRUE(bench.guard->shouldBlock(disk("disk5s2")));
}

}
}
