// What the virtual Mac's tools and sessions say to each other, the claims
// between them and the mounted-volume listing read from the machine's state.
#include "common/uuid_text.h"
#include "platform/macsim/arbitration_wire.h"
#include "platform/macsim/macsim_disk_arbitration.h"
#include "platform/macsim/macsim_mounted_volumes.h"
#include "platform/macsim/sysroot_sockets.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace ferrolatch;
using namespace ferrolatch::arbitration_wire;

namespace {

// Canonical UUID text, used as the volume UUID in messages and in the byte-parsing test.
const std::string uuid = "6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B";

// A sysroot that holds an empty machine state file. The NoSession test below uses a root that does
// not exist and gets no session.
struct TemporarySysroot {
    TemporarySysroot()
    {
        std::filesystem::create_directories(root + "/private/var/db/macsim");
        std::ofstream(root + "/private/var/db/macsim/state.json") << "{}";
    }
    ferrolatch::testing::TemporaryFolder folder {"ferrolatch-wire"};
    std::string root = folder.path();
};

// Forks a child that exits at once and reaps it, then returns that PID. This gives a claim whose
// owning process is gone.
long exitedProcess()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

}

TEST(ArbitrationWire, MessagesAndAnswersSurviveTheirWireForm)
{
    // Every request kind is round-tripped with and without a volume UUID. An absent UUID must stay
    // absent rather than turn into an empty string.
    for (Request request : {Request::Peek, Request::Approve, Request::Release}) {
        for (std::optional<std::string> volumeUUID : {std::optional<std::string>(uuid), std::optional<std::string>()}) {
            auto decoded = decodeMessage(encodeMessage({request, "disk5s2", volumeUUID}));
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->request, request);
            EXPECT_EQ(decoded->disk, "disk5s2");
            EXPECT_EQ(decoded->volumeUUID, volumeUUID);
        }
    }
    // Rejected lines: empty text, unterminated JSON, a non-object, an unknown request name and a
    // message with no disk.
    for (const char* line : {"", "{", "[]", R"({"request":"eject","disk":"disk5s2"})", R"({"request":"peek"})"})
        EXPECT_FALSE(decodeMessage(line)) << line;

    DiskDissenter dissenter {kDAReturnNotPermitted, "Ferrolatch handles this encrypted volume"};
    EXPECT_EQ(decodeAnswer(encodeAnswer(dissenter)), dissenter);
    // nullopt stands for consent and round-trips as consent.
    EXPECT_EQ(decodeAnswer(encodeAnswer(std::nullopt)), std::nullopt);
    // An answer nobody can read is consent, as a session that never answered.
    EXPECT_EQ(decodeAnswer("garbage"), std::nullopt);
    // A dissenter with incomplete fields is decoded as consent, not as a partial dissent.
    EXPECT_EQ(decodeAnswer(R"({"dissenter":{"status":"x"}})"), std::nullopt);
    // A status out of the 32-bit range, negative or not an integer is malformed, not converted.
    for (const char* status : {"4294967296", "-1", "1.5", "4.17e64"})
        EXPECT_EQ(decodeAnswer(std::string(R"({"dissenter":{"status":)") + status + R"(,"statusString":"x"}})"),
                  std::nullopt)
            << status;
}

TEST(ArbitrationWire, UUIDBytesOnlyFromTheCanonicalShapeInEitherCase)
{
    auto upper = uuidBytesFromText(uuid);
    ASSERT_TRUE(upper);
    // Bytes come from the hex pairs in order: the first pair 6F gives byte 0 and the last pair 5B
    // gives byte 15.
    EXPECT_EQ((*upper)[0], 0x6F);
    EXPECT_EQ((*upper)[15], 0x5B);
    EXPECT_EQ(uuidBytesFromText("6f1c9a2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"), upper);
    // Refused: empty text, no dashes, one digit short, one digit long, a dash moved by one place,
    // and the non-hex letter G.
    for (const char* text : {"", "6F1C9A2E3B4D4E5F8A9B0C1D2E3F4A5B", "6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5",
                             "6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5BB", "6F1C9A2E-3B4D4-E5F-8A9B-0C1D2E3F4A5B",
                             "6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5G"})
        EXPECT_FALSE(uuidBytesFromText(text)) << text;
}

TEST(ArbitrationWire, AClaimIsExclusiveUntilItsProcessIsGone)
{
    TemporarySysroot sysroot;
    // With no claim file yet, there is no current claim.
    EXPECT_FALSE(currentClaim(sysroot.root, "disk5s2"));
    ASSERT_TRUE(createClaim(sysroot.root, "disk5s2", {getpid(), "/first.sock"}));
    // A second claim on the same disk fails while the first holder's PID is alive, and the first
    // session stays recorded.
    EXPECT_FALSE(createClaim(sysroot.root, "disk5s2", {getpid(), "/second.sock"}));
    ASSERT_TRUE(currentClaim(sysroot.root, "disk5s2"));
    EXPECT_EQ(currentClaim(sysroot.root, "disk5s2")->session, "/first.sock");
    // Claims are kept per disk, so another slice can be claimed separately.
    EXPECT_TRUE(createClaim(sysroot.root, "disk5s1", {getpid(), "/second.sock"}));

    // The claimer died: its claim is as good as none, and can be taken.
    removeClaim(sysroot.root, "disk5s2");
    // exitedProcess has already reaped its child, so this PID names no running process. The claim
    // file is still written, but currentClaim reports none and a live process can take the disk
    // over.
    ASSERT_TRUE(createClaim(sysroot.root, "disk5s2", {exitedProcess(), "/dead.sock"}));
    EXPECT_FALSE(currentClaim(sysroot.root, "disk5s2"));
    EXPECT_TRUE(createClaim(sysroot.root, "disk5s2", {getpid(), "/third.sock"}));

    // A file nobody can read counts as no claim, never as a lasting one.
    std::ofstream(claimFile(sysroot.root, "disk6s1")) << "{\"pid\":";
    // Besides reporting no claim, currentClaim deletes the unreadable file, so it cannot block
    // later claims.
    EXPECT_FALSE(currentClaim(sysroot.root, "disk6s1"));
    EXPECT_FALSE(std::filesystem::exists(claimFile(sysroot.root, "disk6s1")));
}

TEST(MacsimDiskArbitration, AnUnscheduledSessionConsentsAndASessionLeavesNothingBehind)
{
    TemporarySysroot sysroot;
    MacsimDiskArbitration arbitration(sysroot.root);
    auto session = arbitration.createSession();
    ASSERT_TRUE(session);
    // Creating the session put exactly one listening socket in the sysroot's session directory.
    auto sockets = sysroot_sockets::socketsIn(sysroot_sockets::sessionDirectory(sysroot.root));
    ASSERT_EQ(sockets.size(), 1u);

    // Registered but not scheduled: no callback runs, the answer is consent.
    std::atomic<int> calls = 0;
    // The callback always dissents, so a consent answer proves it did not run.
    session->registerDiskMountApprovalCallback([&calls](const DiskReference&) -> std::optional<DiskDissenter> {
        ++calls;
        return DiskDissenter {kDAReturnNotPermitted, "no"};
    });
    // The request goes over the session socket as one encoded line, and the answer comes back as
    // one line.
    auto connection = sysroot_sockets::connectStream(sockets[0]);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(sysroot_sockets::sendLine(connection->get(), encodeMessage({Request::Approve, "disk5s2", uuid})));
    std::string pending;
    // pending carries any bytes read past the end of a line into the next readLine call.
    auto answer = sysroot_sockets::readLine(connection->get(), std::chrono::seconds(5), pending);
    ASSERT_TRUE(answer);
    EXPECT_EQ(decodeAnswer(*answer), std::nullopt);
    EXPECT_EQ(calls, 0);

    // Scheduled, the same request reaches the callback.
    session->setDispatchQueue("test");
    // The second request after scheduling uses a new connection to the same socket.
    connection = sysroot_sockets::connectStream(sockets[0]);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(sysroot_sockets::sendLine(connection->get(), encodeMessage({Request::Approve, "disk5s2", uuid})));
    answer = sysroot_sockets::readLine(connection->get(), std::chrono::seconds(5), pending);
    ASSERT_TRUE(answer);
    EXPECT_EQ(decodeAnswer(*answer), (DiskDissenter {kDAReturnNotPermitted, "no"}));
    EXPECT_EQ(calls, 1);

    session->claim({"disk5s2", 0}, {}, {});
    EXPECT_TRUE(session->isClaimed({"disk5s2", 0}));
    // Destroying the session removes its socket and the claim it held.
    session.reset();
    EXPECT_TRUE(sysroot_sockets::socketsIn(sysroot_sockets::sessionDirectory(sysroot.root)).empty());
    EXPECT_FALSE(currentClaim(sysroot.root, "disk5s2"));
}

TEST(MacsimDiskArbitration, NoSessionWhereNoVirtualMacWasMade)
{
    // A sysroot path that has never been created.
    std::string nowhere = (std::filesystem::temp_directory_path() / "ferrolatch-wire-none").string();
    MacsimDiskArbitration arbitration(nowhere);
    EXPECT_FALSE(arbitration.createSession());
    // Failing to create a session must not create the sysroot either.
    EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST(MacsimMountedVolumes, ListsTheRootThenMountedVolumesOfAttachedDisks)
{
    using nlohmann::json;
    // Builds one volume entry whose UUID is its name with -UUID appended.
    auto volume = [](std::string name, bool mounted, std::string mountPoint, bool browsable) {
        return json {{"name", name}, {"uuid", name + "-UUID"}, {"mounted", mounted}, {"mountPoint", mountPoint},
                     {"browsable", browsable}};
    };
    // Disk 0 is internal, disk 4 is external and disk 6 is not attached. Each container's store
    // names its disk, so disk4s2 and disk4s3 belong to disk 4.
    json state = {
        {"disks",
         {{{"number", 0}, {"internal", true}, {"attached", true}},
          {{"number", 4}, {"internal", false}, {"attached", true}},
          {{"number", 6}, {"internal", false}, {"attached", false}}}},
        {"containers",
         {{{"store", "disk4s2"},
           {"volumes", {volume("HIDDEN", true, "/s/Volumes/HIDDEN", false), volume("OFF", false, "", true)}}},
          {{"store", "disk0s2"}, {"volumes", {volume("Macintosh HD", true, "/", true)}}},
          {{"store", "disk6s2"}, {"volumes", {volume("GONE", true, "/s/Volumes/GONE", true)}}},
          {{"store", "disk4s3"}, {"volumes", {volume("SHOWN", true, "/s/Volumes/SHOWN", true)}}}}},
    };
    auto paths = [](const std::vector<MountedVolumeInfo>& listed) {
        std::vector<std::string> result;
        for (const auto& info : listed)
            result.push_back(info.path);
        return result;
    };
    // The root volume comes first even though its container is second in the state. HIDDEN and
    // SHOWN follow in state order. OFF is not mounted, and GONE sits on the detached disk 6.
    auto listed = mountedVolumesInState(state.dump(), MountedVolumes::Hidden::Listed);
    EXPECT_EQ(paths(listed), (std::vector<std::string> {"/", "/s/Volumes/HIDDEN", "/s/Volumes/SHOWN"}));
    EXPECT_EQ(listed[1].name, "HIDDEN");
    EXPECT_EQ(listed[1].uuid, "HIDDEN-UUID");
    EXPECT_EQ(listed[1].isBrowsable, false);
    EXPECT_EQ(listed[1].isInternal, false);
    // HIDDEN lies on the external disk 4, so it is reported as not internal and removable.
    EXPECT_EQ(listed[1].isRemovable, true);
    EXPECT_EQ(listed[0].isInternal, true);
    // Skipping hidden volumes drops HIDDEN, whose browsable flag is false.
    EXPECT_EQ(paths(mountedVolumesInState(state.dump(), MountedVolumes::Hidden::Skipped)),
              (std::vector<std::string> {"/", "/s/Volumes/SHOWN"}));
    // Unparsable state and state without containers both give an empty list rather than an error.
    EXPECT_TRUE(mountedVolumesInState("not json", MountedVolumes::Hidden::Listed).empty());
    EXPECT_TRUE(mountedVolumesInState(R"({"disks":[]})", MountedVolumes::Hidden::Listed).empty());
}
