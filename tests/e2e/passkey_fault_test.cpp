// A passkey command killed (SIGKILL) after each of its steps, a tool call or a
// file write, leaves a drive that opens with its passkeys; the next unlock
// finishes or rolls back what was left half done, and says which.
#include "tests/e2e/passkey_test_support.h"

using namespace ferrolatch;
using namespace ferrolatch::e2e;
using namespace ferrolatch::e2e::drive;

namespace {

enum class Command { Add, Remove, Rotate };

struct KillPoint {
    std::string name;
    Command command;
    std::vector<std::string> fault; // what follows "macsim fault add"
    bool through;                   // whether the drive ends with the change made
    std::vector<std::string> settled; // what the next unlock says before its own lines
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

const std::string copiesFinished = "Finished the interrupted update of the manifest copies of PRIVATE.";
const std::string rolledBack =
    "Rolled back the interrupted password change of PRIVATE: it still opens with the password it had before.";
const std::string changeFinished = "Finished the interrupted password change of PRIVATE: it opens with its new "
                                   "password now, and recovery copies made before no longer do.";

std::vector<std::string> atTool(const std::string& prefix, int nth)
{
    return {"--tool", "diskutil", "--args-prefix", prefix, "--nth", std::to_string(nth), "--kill-caller"};
}
std::vector<std::string> atWrite(const std::string& path, int nth)
{
    return {"--kill-at-write", path, "--nth", std::to_string(nth)};
}

// The steps of add-passkey and remove-passkey: the volume looked up, the
// drive's own copy found, then the record of the change, each copy (the
// Mac's, the drive's, the registry's) and the record's removal.
std::vector<KillPoint> copyChangePoints(const std::string& name, Command command)
{
    return {
        {name + "_volume_lookup", command, atTool("apfs list", 1), false, {}},
        {name + "_bootstrap_lookup", command, atTool("apfs list", 2), false, {}},
        {name + "_bootstrap_mount_point", command, atTool("info -plist", 1), false, {}},
        {name + "_journal", command, atWrite("/Changes/", 1), true, {copiesFinished}},
        {name + "_mac_copy", command, atWrite("/manifests/private.json", 1), true, {copiesFinished}},
        {name + "_drive_copy", command, atWrite("/ferrolatch.json", 1), true, {copiesFinished}},
        {name + "_registry_copy", command, atWrite("/Drives/", 1), true, {}},
        {name + "_journal_removed", command, atWrite("/Changes/", 2), true, {}},
    };
}

std::vector<KillPoint> killPoints()
{
    std::vector<KillPoint> points = copyChangePoints("add", Command::Add);
    for (KillPoint& point : copyChangePoints("remove", Command::Remove))
        points.push_back(point);
    // rotate-password writes every copy twice: with both passwords' wraps
    // before the volume changes, with the new one's only after. The record of
    // the change stays in between.
    const std::vector<KillPoint> rotation = {
        {"rotate_volume_lookup", Command::Rotate, atTool("apfs list", 1), false, {}},
        {"rotate_bootstrap_lookup", Command::Rotate, atTool("apfs list", 2), false, {}},
        {"rotate_bootstrap_mount_point", Command::Rotate, atTool("info -plist", 1), false, {}},
        {"rotate_first_journal", Command::Rotate, atWrite("/Changes/", 1), false, {copiesFinished, rolledBack}},
        {"rotate_first_mac_copy", Command::Rotate, atWrite("/manifests/private.json", 1), false,
         {copiesFinished, rolledBack}},
        {"rotate_first_drive_copy", Command::Rotate, atWrite("/ferrolatch.json", 1), false,
         {copiesFinished, rolledBack}},
        {"rotate_first_registry_copy", Command::Rotate, atWrite("/Drives/", 1), false, {rolledBack}},
        {"rotate_passphrase_changed", Command::Rotate, atTool("apfs changePassphrase", 1), true, {changeFinished}},
        {"rotate_second_journal", Command::Rotate, atWrite("/Changes/", 2), true, {copiesFinished}},
        {"rotate_second_mac_copy", Command::Rotate, atWrite("/manifests/private.json", 2), true, {copiesFinished}},
        {"rotate_second_drive_copy", Command::Rotate, atWrite("/ferrolatch.json", 2), true, {copiesFinished}},
        {"rotate_second_registry_copy", Command::Rotate, atWrite("/Drives/", 2), true, {}},
        {"rotate_second_journal_removed", Command::Rotate, atWrite("/Changes/", 3), true, {}},
    };
    points.insert(points.end(), rotation.begin(), rotation.end());
    return points;
}

class PasskeyCommandKilled : public SpareMac, public ::testing::WithParamInterface<KillPoint> {};

std::vector<std::string> credentialsOf(const Manifest& manifest)
{
    std::vector<std::string> credentials;
    for (const PasskeyEntry& passkey : enrolledPasskeys(manifest))
        credentials.push_back(passkey.credentialID);
    return credentials;
}

}

TEST_P(PasskeyCommandKilled, LeavesADriveThatOpensAndTheNextUnlockSettlesIt)
{
    const KillPoint& point = GetParam();
    setUpDrive();
    if (point.command == Command::Add)
        mac.macsimOrThrow({"securitykey", "add", spareKey});
    else
        ASSERT_EQ(addSpare().status, 0);
    Manifest before = manifest();
    std::string oldPassword = passwordThrough(enrolledPasskeys(before).front());

    std::vector<std::string> fault = {"fault", "add"};
    fault.insert(fault.end(), point.fault.begin(), point.fault.end());
    mac.macsimOrThrow(fault);
    RunResult killed;
    switch (point.command) {
    case Command::Add:
        killed = ferrolatch({"add-passkey", manifestPath},
                            json::array({labelAnswer("Spare key"), signIn("Continue"), create("Continue")}));
        break;
    case Command::Remove:
        killed = ferrolatch({"remove-passkey", manifestPath, before.additionalPasskeys.at(0).credentialID},
                            json::array({{{"expect", "Remove a passkey"}, {"button", "Remove Passkey"}},
                                         signIn("Continue")}));
        break;
    case Command::Rotate:
        killed = ferrolatch({"rotate-password", manifestPath},
                            json::array({replacePassword, signIn("Continue"), signIn("Continue"), cardLater}));
        break;
    }
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
    mac.macsimOrThrow({"fault", "clear"});

    // The next unlock, as the agent runs it on insertion: from the drive's own copy.
    RunResult next = ferrolatch({"native-unlock-volume", bootstrapManifest()}, json::array({signIn("Continue")}));
    ASSERT_EQ(next.status, 0) << next.err;
    std::string said;
    for (const std::string& line : point.settled)
        said += line + "\n";
    EXPECT_EQ(next.out, said + "NATIVE USB UNLOCK PROOF PASSED\n"
                               "AuthenticationServices mounted, verified, and re-locked the encrypted APFS volume.\n");
    expectCopiesAgree();

    // The old set of passkeys or the new one, with the old password or the new.
    Manifest after = manifest();
    std::vector<std::string> credentials = credentialsOf(before);
    if (point.through && point.command == Command::Add)
        credentials.push_back(after.additionalPasskeys.at(0).credentialID);
    if (point.through && point.command == Command::Remove)
        credentials.pop_back();
    EXPECT_EQ(credentialsOf(after), credentials);
    std::string password = passwordThrough(enrolledPasskeys(after).front());
    EXPECT_EQ(password == oldPassword, !(point.through && point.command == Command::Rotate));
    for (const PasskeyEntry& passkey : enrolledPasskeys(after)) {
        SCOPED_TRACE(passkey.credentialID);
        EXPECT_EQ(passwordThrough(passkey), password);
        bool first = passkey.credentialID == after.credentialID;
        RunResult unlocked = ferrolatch({"native-unlock-volume", manifestPath},
                                        json::array({signIn(first ? "Continue" : useSpareKey)}));
        EXPECT_EQ(unlocked.status, 0) << unlocked.err;
        EXPECT_EQ(unlocked.out.find("interrupted"), std::string::npos) << "settled once, for good";
    }
    EXPECT_TRUE(volumeTakes(password));
}

INSTANTIATE_TEST_SUITE_P(EachStep, PasskeyCommandKilled, ::testing::ValuesIn(killPoints()),
                         [](const ::testing::TestParamInfo<KillPoint>& step) { return step.param.name; });
