// The browser ceremony against a real browser: a headless Chromium with a
// virtual authenticator, started once for the whole suite, opens the proof
// page through the virtual Mac's `open -a Safari URL`, presses its button and
// posts the PRF result back. Each test has its own virtual Mac.
#include "common/hex.h"
#include "platform/headless/headless_main_loop.h"
#include "platform/macsim/macsim_keychain.h"
#include "platform/macsim/macsim_pasteboard.h"
#include "platform/unavailable_services.h"
#include "tests/e2e/drive_test_support.h"
#include "tests/e2e/live_process.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

using namespace ferrolatch;
using namespace ferrolatch::e2e;
using namespace ferrolatch::e2e::drive;

namespace {

// Comes from the build; it must hold browser-service.mjs, sim-browser.mjs and node_modules with
// playwright-core, which SetUp checks for.
const std::string toolDirectory = FERROLATCH_BROWSER_TOOLS;
const std::string chromiumPath = "/usr/bin/chromium";

// The one browser of the suite: a passkey made by enroll in one of a test's
// ceremonies lives on in its tab for the test's later ones, as in a user's
// browser.
class BrowserService final : public ::testing::Environment {
public:
    // Empty while Chromium is present; REQUIRE_CHROMIUM skips a test with this text when it is
    // set. Being static, it is read by the tests without a handle on the environment object.
    static inline std::string unavailable; // why the Chromium tests skip
    // Path of the service's Unix socket. Its appearance on disk is what SetUp waits for, and each
    // command is pointed at it through FERROLATCH_BROWSER_SERVICE.
    static inline std::string socketPath;

    // A machine without Chromium skips the browser tests, but one with Chromium and without the
    // node packages throws, so a half-installed setup fails instead of quietly skipping.
    void SetUp() override
    {
        if (!fs::exists(chromiumPath)) {
            unavailable = "Chromium is not installed at " + chromiumPath + " (scripts/install-deps installs it)";
            return;
        }
        if (!fs::exists(toolDirectory + "/node_modules/playwright-core/package.json"))
            throw std::runtime_error("playwright-core is missing: run `npm ci` in " + toolDirectory);
        // The process id in the name keeps two runs of the suite from sharing a socket or log.
        m_directory = fs::temp_directory_path() / ("ferrolatch-browser-" + std::to_string(::getpid()));
        fs::create_directories(m_directory);
        socketPath = (m_directory / "service.sock").string();
        std::string log = (m_directory / "service.log").string();

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input from /dev/null, output to a fresh log, and error duplicated onto that
        // log, so every failure message below can quote one file holding both streams.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string script = toolDirectory + "/browser-service.mjs";
        std::vector<std::string> words {"node", script, "--socket", socketPath, "--chromium", chromiumPath};
        std::vector<char*> argv;
        // argv points into the strings of words, which must outlive the spawn call.
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // posix_spawnp looks node up on PATH.
        int failed = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0)
            throw std::runtime_error("could not start node for the browser service");

        // Polls every 100 ms for up to 90 s. A service that exits first is reaped here and m_pid
        // cleared, so TearDown does not signal a process id that may since have been reused.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!fs::exists(socketPath)) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                throw std::runtime_error("the browser service ended: " + readTextFile(log));
            }
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the browser service did not start: " + readTextFile(log));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Asks the service to stop, gives it 20 s, then kills it and blocks until it is reaped.
    void TearDown() override
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM); // the service closes Chromium on its way out
            int status = 0;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (::waitpid(m_pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // If the loop above already reaped the child, this call fails instead of returning 0,
            // so no kill is sent.
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
        // Removal errors land in ignored, so cleanup cannot throw out of TearDown.
        std::error_code ignored;
        if (!m_directory.empty())
            fs::remove_all(m_directory, ignored);
    }

private:
    // 0 means no service to stop: Chromium missing, never started, or already reaped.
    pid_t m_pid = 0;
    fs::path m_directory;
};

::testing::Environment* const service = ::testing::AddGlobalTestEnvironment(new BrowserService);

// Expands to a bare if statement, so it must stand alone as the first statement of a test body.
#define REQUIRE_CHROMIUM()                                                                                             \
    if (!BrowserService::unavailable.empty())                                                                         \
    GTEST_SKIP() << BrowserService::unavailable

// Each test builds its own, and with it its own virtual Mac, work directory and passkey session.
struct BrowserBench : DriveBench {
    // Where the sim browser writes one result or error line per ceremony; ceremonyReport reads it.
    std::string browserLog() const { return mac.sysroot() + "/private/var/log/macsim/browser.log"; }
    // Uses work from DriveBench; base classes are built before members, so work is already set.
    std::string images = work + "/images";

    // The virtual Mac's environment plus the sim browser script, the shared service, the
    // authenticator profile the ceremony uses, and the sysroot as session key, so passkeys do not
    // leak between tests.
    std::map<std::string, std::string> browserEnvironment(const std::string& profile) const
    {
        auto environment = mac.environment();
        environment["FERROLATCH_SIM_BROWSER"] = toolDirectory + "/sim-browser.mjs";
        environment["FERROLATCH_BROWSER_SERVICE"] = BrowserService::socketPath;
        environment["FERROLATCH_BROWSER_AUTHENTICATOR"] = profile;
        environment["FERROLATCH_BROWSER_SESSION"] = mac.sysroot(); // this test's own passkeys
        return environment;
    }

    // A command through the browser, bounded so that a broken page fails the
    // test instead of waiting out the five-minute ceremony.
    RunResult browserCommand(const std::vector<std::string>& arguments, const std::string& profile = "prf",
                             const std::string* input = nullptr, int seconds = 120,
                             const std::map<std::string, std::string>& extra = {})
    {
        // The command runs under timeout with this many seconds first; a run cut off by timeout
        // exits 124, as the last test expects.
        std::vector<std::string> words {std::to_string(seconds), ferrolatchExecutable()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        auto environment = browserEnvironment(profile);
        // extra overrides any variable of the same name from browserEnvironment.
        for (const auto& [name, value] : extra)
            environment[name] = value;
        RunResult result = run("/usr/bin/timeout", words, environment, input);
        // Kept for the test that searches every output for the recovery password.
        everything += result.out + result.err;
        return result;
    }

    // What the sim browser reported for its n-th ceremony (1-based), once it has.
    json ceremonyReport(std::size_t n)
    {
        // Rereads the whole log each 100 ms, because reports appear only as the browser finishes.
        // Result lines are parsed after their 20-character prefix; error lines become an object
        // holding the whole line, so they keep their place in the count. Asking for n = 3 waits
        // until three lines of either kind exist.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<json> reports;
            std::istringstream log(fs::exists(browserLog()) ? readTextFile(browserLog()) : "");
            for (std::string line; std::getline(log, line);) {
                if (line.starts_with("sim-browser result: "))
                    reports.push_back(json::parse(line.substr(20)));
                else if (line.starts_with("sim-browser error: "))
                    reports.push_back(json {{"error", line}});
            }
            if (reports.size() >= n)
                return reports[n - 1];
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Returned after 30 s instead of throwing, so an assertion that prints it shows why.
        return json {{"error", "no report"}};
    }

    // The line the program prints before it waits for the page; outputs are compared against it.
    std::string progress(const std::string& mode) const
    {
        return "Safari opened for the " + mode + " ceremony. Complete its passkey prompt within five minutes.\n";
    }
};

bool contains(const json& statuses, const std::string& status)
{
    // std::find walks the json array and compares each element with the string.
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

}

TEST(BrowserCeremonyE2E, EnrollsAProofImageAndUnlocksItWithThePasskeyChromiumMade)
{
    // Enrolls a disk image, checks what the manifest holds, unlocks the image, then shows that a
    // manifest with another salt is refused.
    REQUIRE_CHROMIUM();
    BrowserBench bench;
    std::string image = bench.images + "/proof.dmg";
    std::string manifestPath = bench.images + "/proof.json";

    RunResult enrolled = bench.browserCommand({"enroll", image, manifestPath});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err << bench.ceremonyReport(1);
    EXPECT_EQ(enrolled.out, bench.progress("enroll") + "ENROLL PROOF PASSED\nCreated encrypted APFS image: " + image
                                + "\nCreated non-secret wrap manifest: " + manifestPath + "\n");
    json enrollReport = bench.ceremonyReport(1);
    EXPECT_EQ(enrollReport["status"], "Passkey enrolled. Ferrolatch is creating and sealing the disposable APFS proof.");
    EXPECT_EQ(enrollReport["creations"], 1);
    // Zero assertions shows that the secret came from the creation itself.
    EXPECT_EQ(enrollReport["assertions"], 0) << "Chromium's PRF answers at creation";

    Manifest manifest = decodeManifest(readTextFile(manifestPath));
    EXPECT_EQ(manifest.relyingPartyID, "localhost");
    EXPECT_EQ(manifest.resourceKind, "disk-image");
    EXPECT_GT(base64URLDecode(manifest.credentialID).value().size(), 0u);
    // The PRF salt decodes to exactly 32 bytes.
    EXPECT_EQ(base64URLDecode(manifest.prfSalt).value().size(), 32u);
    // A disk-image manifest names no volume UUID.
    EXPECT_FALSE(manifest.volumeUUID);

    RunResult unlocked = bench.browserCommand({"unlock", image, manifestPath});
    ASSERT_EQ(unlocked.status, 0) << unlocked.err << bench.ceremonyReport(2);
    EXPECT_EQ(unlocked.out, bench.progress("unlock")
                                + "UNLOCK PROOF PASSED\nThe passkey-derived unwrap mounted, verified, and detached "
                                  "the encrypted APFS image.\n");
    json unlockReport = bench.ceremonyReport(2);
    EXPECT_EQ(unlockReport["creations"], 0);
    EXPECT_EQ(unlockReport["assertions"], 1);
    EXPECT_EQ(unlockReport["statuses"],
              json({"Waiting for you.", "Requesting the proof passkey…", "Passkey confirmed. Completing the local proof…",
                    "Passkey accepted. Ferrolatch is verifying the disposable APFS proof."}));
    // The unlock detached the image it attached.
    EXPECT_TRUE(bench.state()["images"].empty()) << "nothing left attached";

    // A manifest whose wrap another passkey sealed fails at the unwrap.
    Manifest forged = manifest;
    // Same 32-byte length, so decoding passes; the PRF output for this salt differs and the unwrap
    // fails.
    forged.prfSalt = base64URLEncode(std::string(32, 's'));
    std::string forgedPath = bench.images + "/forged.json";
    std::ofstream(forgedPath) << encodeManifest(forged);
    RunResult refused = bench.browserCommand({"unlock", image, forgedPath});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "ferrolatch-proof: authentication failure (CryptoKit.CryptoKitError error 2)\n");
    // The page hears the refusal instead of "Passkey accepted".
    json refusedReport = bench.ceremonyReport(3);
    EXPECT_EQ(refusedReport["status"],
              "Proof stopped: Rejected: authentication failure (CryptoKit.CryptoKitError error 2)");
    EXPECT_FALSE(contains(refusedReport["statuses"], "Passkey accepted. Ferrolatch is verifying the disposable APFS proof."));
}

// A user who cancels the passkey prompt presses the button again: the second
// attempt reaches the same server, which still takes it.
TEST(BrowserCeremonyE2E, APageStoppedByACancelledPromptCanTryAgain)
{
    REQUIRE_CHROMIUM();
    BrowserBench bench;
    std::string image = bench.images + "/retried.dmg";
    std::string manifestPath = bench.images + "/retried.json";
    // The declines-once profile refuses the first creation; the page reports the stop and the
    // second press creates the passkey.
    RunResult enrolled = bench.browserCommand({"enroll", image, manifestPath}, "declines-once");
    ASSERT_EQ(enrolled.status, 0) << enrolled.err << bench.ceremonyReport(1);
    json report = bench.ceremonyReport(1);
    EXPECT_EQ(report["creations"], 2);
    EXPECT_EQ(report["status"], "Passkey enrolled. Ferrolatch is creating and sealing the disposable APFS proof.");
    // Six statuses: index 2 is the stop and index 3 the restarted creation, ahead of the rest of a
    // normal enroll.
    ASSERT_EQ(report["statuses"].size(), 6u) << report["statuses"];
    EXPECT_TRUE(report["statuses"][2].get<std::string>().starts_with(
        "Proof stopped: The operation either timed out or was not allowed."))
        << report["statuses"];
    EXPECT_EQ(report["statuses"][3], "Creating the proof passkey…");
    EXPECT_TRUE(fs::exists(manifestPath));
}

// A security key that reports PRF enabled at creation but answers only on
// assertion: the page asks exactly once more, and says so in between.
TEST(BrowserCeremonyE2E, ASecurityKeyWithoutPRFAtCreationIsAskedExactlyOnceMore)
{
    REQUIRE_CHROMIUM();
    BrowserBench bench;
    std::string image = bench.images + "/key.dmg";
    std::string manifestPath = bench.images + "/key.json";
    // The hmac-secret profile answers PRF only on assertion, hence one creation and one assertion
    // in the same ceremony.
    RunResult enrolled = bench.browserCommand({"enroll", image, manifestPath}, "hmac-secret");
    ASSERT_EQ(enrolled.status, 0) << enrolled.err << bench.ceremonyReport(1);
    json report = bench.ceremonyReport(1);
    EXPECT_EQ(report["creations"], 1);
    EXPECT_EQ(report["assertions"], 1);
    EXPECT_EQ(report["statuses"],
              json({"Waiting for you.", "Creating the proof passkey…",
                    "Passkey created. Confirm once more to produce the PRF output…",
                    "Passkey confirmed. Completing the local proof…",
                    "Passkey enrolled. Ferrolatch is creating and sealing the disposable APFS proof."}));

    // Unlock works with the same profile, whose passkey answers on assertion.
    RunResult unlocked = bench.browserCommand({"unlock", image, manifestPath}, "hmac-secret");
    EXPECT_EQ(unlocked.status, 0) << unlocked.err;
}

// The page stops and says why; the command, still waiting for a result, is
// ended by the user and leaves nothing behind.
TEST(BrowserCeremonyE2E, AStoppedPageWritesNothing)
{
    // Each profile below makes the page stop; the command waits on regardless, so the test ends it
    // with SIGTERM.
    REQUIRE_CHROMIUM();
    struct Case {
        const char* profile;
        std::string status;
    };
    const Case cases[] = {
        {"no-prf", "Proof stopped: The selected passkey did not return a PRF result."},
        {"unverified", "Proof stopped: The operation either timed out or was not allowed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        BrowserBench bench;
        std::string image = bench.images + "/stopped.dmg";
        std::string manifestPath = bench.images + "/stopped.json";
        // LiveProcess runs without the timeout wrapper, so the test can read the progress line
        // while the command still runs and then end it itself.
        LiveProcess process(ferrolatchExecutable(), {"enroll", image, manifestPath}, bench.browserEnvironment(c.profile));
        ASSERT_TRUE(process.readUntil(bench.progress("enroll")));
        json report = bench.ceremonyReport(1);
        ASSERT_TRUE(report.contains("status")) << report;
        EXPECT_TRUE(report["status"].get<std::string>().starts_with(c.status)) << report["status"];
        EXPECT_TRUE(contains(report["statuses"], "Creating the proof passkey…"));

        ::kill(process.pid(), SIGTERM);
        std::string error;
        // 128 + SIGTERM is 143, the status this harness reports for a process ended by SIGTERM.
        EXPECT_EQ(process.wait(error), 128 + SIGTERM);
        EXPECT_EQ(process.output(), bench.progress("enroll"));
        EXPECT_FALSE(fs::exists(image));
        EXPECT_FALSE(fs::exists(manifestPath));
        EXPECT_TRUE(bench.state()["images"].empty()) << bench.state()["images"];
    }
}

TEST(BrowserCeremonyE2E, EnrollsAVolumeOnASetUpDriveUnlocksItAndCopiesItsRecoveryPassword)
{
    // Sets up a drive, enrolls a volume on it with the passkey of an enrolled image, unlocks it,
    // refuses a duplicate name, recovers from a failure mid-enroll, and copies the recovery
    // password.
    REQUIRE_CHROMIUM();
    BrowserBench bench;
    bench.addDisk();
    std::string driveManifest = bench.work + "/drive.json";
    RunResult setUp = bench.initDrive("disk4", driveManifest);
    ASSERT_EQ(setUp.status, 0) << setUp.err;
    std::string container = bench.volumeNamed("PRIVATE").value()["container"];

    std::string credentialManifest = bench.work + "/credential.json";
    // The enrolled image's manifest is the credential source enroll-volume reuses.
    ASSERT_EQ(bench.browserCommand({"enroll", bench.images + "/c.dmg", credentialManifest}).status, 0);
    Manifest credential = decodeManifest(readTextFile(credentialManifest));

    std::string volumeManifest = bench.work + "/browser-volume.json";
    RunResult enrolled = bench.browserCommand({"enroll-volume", container, "Browser Vault", credentialManifest,
                                               volumeManifest});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    Manifest manifest = decodeManifest(readTextFile(volumeManifest));
    // enroll-volume opens the page in unlock mode: it asserts the existing passkey instead of
    // making one.
    EXPECT_EQ(enrolled.out, bench.progress("unlock") + "USB ENROLL PROOF PASSED\n"
                                + "Created and locked encrypted APFS volume: Browser Vault (" + *manifest.volumeUUID
                                + ")\nCreated non-secret wrap manifest: " + volumeManifest + "\n");
    EXPECT_EQ(manifest.relyingPartyID, "localhost");
    EXPECT_EQ(manifest.resourceKind, "apfs-volume");
    // Same passkey, with a salt of its own for the volume's wrap.
    EXPECT_EQ(manifest.credentialID, credential.credentialID);
    EXPECT_NE(manifest.prfSalt, credential.prfSalt);
    EXPECT_EQ(manifest.volumeName, "Browser Vault");
    json volume = bench.volumeNamed("Browser Vault").value();
    EXPECT_EQ(volume["container"], container);
    EXPECT_EQ(volume["locked"], true);

    RunResult unlocked = bench.browserCommand({"unlock-volume", volumeManifest});
    ASSERT_EQ(unlocked.status, 0) << unlocked.err;
    EXPECT_EQ(unlocked.out, bench.progress("unlock")
                                + "USB UNLOCK PROOF PASSED\nThe passkey-derived unwrap mounted, verified, and "
                                  "re-locked the physical encrypted APFS volume.\n");
    // Unlock leaves the volume locked again afterwards.
    EXPECT_EQ(bench.volumeNamed("Browser Vault").value()["locked"], true);

    RunResult again = bench.browserCommand({"enroll-volume", container, "Browser Vault", credentialManifest,
                                            bench.work + "/second.json"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.ends_with("refusing to replace existing APFS volume named Browser Vault\n")) << again.err;

    // A failure after the volume exists locks it again and writes no manifest.
    bench.mac.macsimOrThrow({"fault", "add", "--tool", "sync", "--args-prefix", "", "--exit", "1", "--stderr",
                             "the disk went away"});
    std::string failedManifest = bench.work + "/failed.json";
    RunResult failed = bench.browserCommand({"enroll-volume", container, "Second", credentialManifest, failedManifest});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.ends_with("the disk went away\n")) << failed.err;
    EXPECT_FALSE(fs::exists(failedManifest));
    json second = bench.volumeNamed("Second").value();
    EXPECT_EQ(second["locked"], true);
    json lastCall = bench.audit().back();
    // The last tool call is the lockVolume of the volume that had been created before the failure.
    EXPECT_EQ(lastCall["argv"], json({"apfs", "lockVolume", second["device"]})) << lastCall;

    // One return for each of the copy's five steps.
    std::string returns = "\n\n\n\n\n";
    RunResult copied = bench.browserCommand({"copy-recovery", volumeManifest}, "prf", &returns);
    ASSERT_EQ(copied.status, 0) << copied.err;
    EXPECT_TRUE(copied.out.starts_with(bench.progress("unlock") + "MANUAL RECOVERY SAVE READY\n")) << copied.out;
    EXPECT_TRUE(copied.out.ends_with("CLIPBOARD CLEARED\n")) << copied.out;
    EXPECT_NE(copied.out.find("STEP 3/5 — Password COPIED"), std::string::npos);
    // The pasteboard file is gone once the clipboard has been cleared.
    EXPECT_FALSE(fs::exists(MacsimPasteboard::pasteboardFile(bench.mac.sysroot())));
}

namespace {

// Each entry waits for an alert whose text begins with expect and presses the named button.
const std::string saveConsent = R"([{"expect": "Save a password for ", "button": "Save Password"}])";
const std::string declineConsent = R"([{"expect": "Save a password for ", "button": "Not Now"}])";

// The recovery item's identity, as the program's store and the shared
// credential both use it.
KeychainAttributes recoveryIdentity(const std::string& account)
{
    // Used both to plant the older item and to query the stored one, so both agree on identity
    // with the program's store.
    KeychainAttributes identity;
    identity.itemClass = std::string(kSecClassInternetPassword);
    identity.server = std::string(recoveryCredentialDomain);
    identity.account = account;
    identity.protocol = std::string(kSecAttrProtocolHTTPS);
    identity.authenticationType = std::string(kSecAttrAuthenticationTypeHTMLForm);
    identity.synchronizable = true;
    return identity;
}

// Counts audited calls whose compact JSON holds the argument pair "-a","Passwords", that is, each
// time the Passwords app was opened.
std::size_t passwordsOpenings(const json& audit)
{
    return static_cast<std::size_t>(std::count_if(audit.begin(), audit.end(), [](const json& call) {
        return call.dump().find(R"("-a","Passwords")") != std::string::npos;
    }));
}

}

// A browser volume's recovery password goes to the password manager: stored
// as exactly one item that is the volume's own password and never lies on
// disk in clear, an older item cleaned away; then offered as the shared
// credential, saved with consent and refused on "Not Now".
TEST(BrowserCeremonyE2E, StoresAndSharesTheRecoveryPasswordOfABrowserVolume)
{
    // Stores the recovery password in the keychain over an older item, shows it opens the volume,
    // shares it with and without consent, fails the store on a keychain fault, and checks it is
    // never in clear.
    REQUIRE_CHROMIUM();
    BrowserBench bench;
    bench.addDisk();
    ASSERT_EQ(bench.initDrive("disk4", bench.work + "/drive.json").status, 0);
    std::string container = bench.volumeNamed("PRIVATE").value()["container"];
    std::string credentialManifest = bench.work + "/credential.json";
    ASSERT_EQ(bench.browserCommand({"enroll", bench.images + "/c.dmg", credentialManifest}).status, 0);
    std::string volumeManifest = bench.work + "/browser-volume.json";
    RunResult enrolled =
        bench.browserCommand({"enroll-volume", container, "Browser Vault", credentialManifest, volumeManifest});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    const std::string uuid = *decodeManifest(readTextFile(volumeManifest)).volumeUUID;
    const std::string account = "Ferrolatch Browser Vault " + uuid;
    const std::string domain(recoveryCredentialDomain);

    // An item of the older layout for this volume, filed under the lower-case UUID.
    ManualClock clock;
    HeadlessMainLoop loop(clock);
    // Opens the virtual Mac's keychain store directly, beside the program, to plant an item and
    // read back what the program saved.
    MacsimKeychain keychain(loop, unavailable::ui(), keychainStoreLocation(bench.mac.sysroot(), loginName()), "");
    KeychainAttributes legacy = recoveryIdentity(account);
    // The older layout differs in authentication type and in a path holding the UUID in lower
    // case; store-recovery must remove it, as the single item listed below shows.
    legacy.authenticationType = std::string(kSecAttrAuthenticationTypeDefault);
    std::string lowerUUID = uuid;
    std::transform(lowerUUID.begin(), lowerUUID.end(), lowerUUID.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    legacy.path = "/recovery/" + lowerUUID;
    legacy.valueData = SecretBytes::copyOf(std::string_view("an older copy"));
    ASSERT_EQ(keychain.add(legacy), errSecSuccess);

    RunResult stored = bench.browserCommand({"store-recovery", volumeManifest});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, bench.progress("unlock") + "RECOVERY STORAGE PROOF PASSED\n"
                              + "Saved and read back an iCloud-synchronizable Internet password item.\nWebsite: "
                              + domain + "\nAccount: " + account + "\n");
    json items = json::parse(bench.mac.macsimOrThrow({"keychain", "list"}));
    ASSERT_EQ(items.size(), 1u) << items.dump(2);
    EXPECT_EQ(items[0], json({{"class", "inet"},
                              {"server", domain},
                              {"account", account},
                              {"protocol", "htps"},
                              {"authenticationType", "form"},
                              {"synchronizable", true},
                              {"label", "Ferrolatch recovery — Browser Vault"},
                              {"description", "Manual APFS recovery password for Ferrolatch volume " + uuid},
                              {"comment", "Use this password in Disk Utility if Ferrolatch cannot unlock the volume."},
                              {"invisible", false},
                              {"accessible", "ak"}}));
    // Storing opened Passwords once.
    EXPECT_EQ(passwordsOpenings(bench.audit()), 1u);

    // What the keychain holds is the volume's password: it unlocks the volume.
    KeychainQuery query;
    query.attributes = recoveryIdentity(account);
    query.returnData = true;
    std::optional<SecretBytes> password;
    ASSERT_EQ(keychain.copyMatching(query, password), errSecSuccess);
    const std::string secret(reinterpret_cast<const char*>(password->data()), password->size());
    // The stored password is 43 bytes long.
    EXPECT_EQ(secret.size(), 43u);
    json volume = bench.volumeNamed("Browser Vault").value();
    // -stdinpassphrase reads the password as a line, hence the line feed.
    std::string withLineFeed = secret + "\n";
    RunResult unlocked =
        bench.mac.tool("/usr/sbin/diskutil", {"apfs", "unlockVolume", volume["device"], "-stdinpassphrase"}, &withLineFeed);
    ASSERT_EQ(unlocked.status, 0) << unlocked.err;
    EXPECT_EQ(bench.volumeNamed("Browser Vault").value()["locked"], false);

    // The volume is locked again, since the recovery commands require an encrypted, locked volume.
    ASSERT_EQ(bench.mac.tool("/usr/sbin/diskutil", {"apfs", "lockVolume", volume["device"]}).status, 0);

    const std::map<std::string, std::string> transcript {{"FERROLATCH_UI_TRANSCRIPT", bench.transcript}};
    auto consent = [&](const std::string& script) {
        // Removing the transcript first makes alertMessages show only this run's alerts.
        fs::remove(bench.transcript);
        auto environment = transcript;
        environment["FERROLATCH_UI_SCRIPT"] = script;
        return bench.browserCommand({"share-recovery", volumeManifest}, "prf", nullptr, 120, environment);
    };
    RunResult shared = consent(saveConsent);
    ASSERT_EQ(shared.status, 0) << shared.err;
    EXPECT_EQ(shared.out, bench.progress("unlock") + "PASSWORDS SHARED-CREDENTIAL PROOF PASSED\n"
                              + "The signed app saved or updated the visible recovery credential through macOS.\n"
                              + "Website: " + domain + "\nAccount: " + account + "\n");
    EXPECT_EQ(bench.alertMessages(), std::vector<std::string> {"Save a password for " + domain + "?"});
    // The saved share is the second opening of Passwords.
    EXPECT_EQ(passwordsOpenings(bench.audit()), 2u);

    RunResult declined = consent(declineConsent);
    EXPECT_EQ(declined.status, 1);
    EXPECT_EQ(declined.out, bench.progress("unlock"));
    EXPECT_EQ(declined.err, "ferrolatch-proof: Passwords rejected the shared recovery credential: The operation "
                            "couldn’t be completed. (OSStatus error -128.)\n");
    // A declined share does not open Passwords, so the count stays at two.
    EXPECT_EQ(passwordsOpenings(bench.audit()), 2u);

    // A keychain that refuses the item fails the store after the ceremony.
    bench.mac.macsimOrThrow({"keychain", "fault", "add", "-25291"});
    RunResult refused = bench.browserCommand({"store-recovery", volumeManifest});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, bench.progress("unlock"));
    EXPECT_EQ(refused.err, "ferrolatch-proof: could not store the synchronizable recovery password: No keychain is "
                           "available. You may need to restart your computer. (-25291)\n");
    // A store that fails at the keychain does not open Passwords either.
    EXPECT_EQ(passwordsOpenings(bench.audit()), 2u);

    // Still the one item, and still the volume's password.
    EXPECT_EQ(json::parse(bench.mac.macsimOrThrow({"keychain", "list"})).size(), 1u);
    std::optional<SecretBytes> again;
    ASSERT_EQ(keychain.copyMatching(query, again), errSecSuccess);
    // The failed store left the saved item as it was.
    EXPECT_TRUE(again->equals(secret));

    // Nowhere in clear: no output, no tool call, no file of the Mac, sealed or hex.
    EXPECT_EQ(bench.everything.find(secret), std::string::npos);
    std::string audit = bench.mac.macsimOrThrow({"audit"});
    EXPECT_EQ(audit.find(secret), std::string::npos);
    const std::string hex = hexString(password->bytes());
    for (const auto& entry : fs::recursive_directory_iterator(bench.mac.sysroot())) {
        // is_regular_file follows links, so links are skipped to read each file once and only
        // inside the sysroot.
        if (!entry.is_regular_file() || entry.is_symlink())
            continue;
        std::string contents = readTextFile(entry.path().string());
        EXPECT_EQ(contents.find(secret), std::string::npos) << entry.path();
        EXPECT_EQ(contents.find(hex), std::string::npos) << entry.path();
    }
}

namespace {

// Another user's program that watches for new listeners on 127.0.0.1 and
// binds ::1 on the same port, where a browser connects first for localhost.
// It records whatever reaches it.
class IPv6Squatter {
public:
    // m_known snapshots the ports already listening, so only listeners that appear later are
    // tried. Members start in declaration order, and m_thread is declared last, so the thread
    // starts only once the others are ready.
    IPv6Squatter() : m_known(listeningPorts()), m_thread([this] { watch(); }) {}
    ~IPv6Squatter()
    {
        // The watch loop checks the flag about every 2 ms, so join returns promptly.
        m_stop = true;
        m_thread.join();
    }

    std::vector<std::uint16_t> portsTried() const
    {
        std::lock_guard lock(m_mutex);
        return m_tried;
    }
    std::string received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    // How many ports the squatter managed to bind on ::1.
    int bound() const { return m_bound; }

private:
    // Listening sockets on 127.0.0.1, from the kernel's table.
    static std::set<std::uint16_t> listeningPorts()
    {
        std::set<std::uint16_t> ports;
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.starts_with("0100007F:"))
                ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
        }
        return ports;
    }

    void watch()
    {
        std::vector<int> listeners;
        while (!m_stop) {
            for (std::uint16_t port : listeningPorts()) {
                // insert returns false for ports seen before, so each new port is tried once.
                if (!m_known.insert(port).second)
                    continue;
                // IPV6_V6ONLY keeps the bind to ::1 alone, so it does not clash with the IPv4
                // listener. A non-blocking listener lets accept4 return at once when nobody is
                // waiting.
                int socket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                int on = 1;
                ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
                sockaddr_in6 address {};
                address.sin6_family = AF_INET6;
                address.sin6_port = htons(port);
                address.sin6_addr = in6addr_loopback;
                bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                    && ::listen(socket, 8) == 0;
                {
                    std::lock_guard lock(m_mutex);
                    // Every attempt is recorded, bound or not, so the test can tell the squatter
                    // saw the proof server even when the bind failed.
                    m_tried.push_back(port);
                }
                if (bound) {
                    // m_bound is atomic, so bound() can read it without the mutex.
                    ++m_bound;
                    listeners.push_back(socket);
                } else {
                    ::close(socket);
                }
            }
            for (int listener : listeners) {
                int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    continue;
                char buffer[4096];
                ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
                std::lock_guard lock(m_mutex);
                // A failed recv returns -1, which appends nothing.
                m_received.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
                ::close(connection);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (int listener : listeners)
            ::close(listener);
    }

    std::set<std::uint16_t> m_known;
    mutable std::mutex m_mutex;
    std::vector<std::uint16_t> m_tried;
    std::string m_received;
    std::atomic<int> m_bound {0};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// Compares all permission bits exactly, so any group or other bit makes it false.
bool privateToTheUser(const fs::path& path, fs::perms mode)
{
    return (fs::status(path).permissions() & fs::perms::all) == mode;
}

}

// The server holds ::1 as well as 127.0.0.1 before the browser opens, so a
// squatter who races for ::1 finds it taken and hears nothing; the logs of
// the virtual Mac that record the page's address are the user's alone.
TEST(BrowserCeremonyE2E, AnotherProgramOnTheIPv6LoopbackReceivesNothing)
{
    REQUIRE_CHROMIUM();
    BrowserBench bench;
    std::string image = bench.images + "/squatted.dmg";
    std::string manifestPath = bench.images + "/squatted.json";
    // Made before the command starts, so the proof server's port is new to the squatter.
    IPv6Squatter squatter;
    // A 60-second bound, so a hanging ceremony fails sooner.
    RunResult enrolled = bench.browserCommand({"enroll", image, manifestPath}, "prf", nullptr, 60);
    EXPECT_EQ(enrolled.status, 0) << enrolled.err << bench.ceremonyReport(1);
    // Lets the watcher finish a pass over the last listeners before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(squatter.portsTried().empty()) << "the squatter saw the proof server";
    EXPECT_EQ(squatter.bound(), 0);
    EXPECT_EQ(squatter.received(), "");

    std::string logs = bench.mac.sysroot() + "/private/var/log/macsim";
    // The log directory is owner-only 0700, and each log inside is 0600.
    EXPECT_TRUE(privateToTheUser(logs, fs::perms::owner_all));
    for (const char* log : {"open.jsonl", "audit.jsonl", "browser.log"})
        EXPECT_TRUE(privateToTheUser(logs + "/" + log, fs::perms::owner_read | fs::perms::owner_write)) << log;
}

// A program that read the page's address fetches the page first: the
// browser's own request is then the second, and the ceremony stops saying so.
TEST(BrowserCeremonyE2E, APageOpenedBeforeTheBrowserStopsTheCeremony)
{
    REQUIRE_CHROMIUM();
    BrowserBench bench;
    std::string image = bench.images + "/proof.dmg";
    std::string manifestPath = bench.images + "/proof.json";
    ASSERT_EQ(bench.browserCommand({"enroll", image, manifestPath}).status, 0);

    // The first-reader profile fetches the page before the browser does; this unlock is the second
    // ceremony after enroll.
    RunResult raced = bench.browserCommand({"unlock", image, manifestPath}, "first-reader");
    EXPECT_EQ(raced.status, 1);
    EXPECT_EQ(raced.out, bench.progress("unlock"));
    EXPECT_EQ(raced.err,
              "ferrolatch-proof: the proof page was opened twice; another program may have read its address\n");
    json report = bench.ceremonyReport(2);
    // The early reader got the page with 200, and the browser's later request got 403.
    EXPECT_EQ(report["firstReaderStatus"], 200);
    EXPECT_EQ(report["status"], "Page 403: This proof page was already opened. Ferrolatch stopped the ceremony.");
    // The refused unlock attached nothing.
    EXPECT_TRUE(bench.state()["images"].empty());
}

// Whoever reads the address can post a PRF output of their own, with all the
// page would send. Every command that opens a wrap refuses it before it acts,
// and the poster is told so.
TEST(BrowserCeremonyE2E, AForgedPRFOutputIsRefusedByEveryCommandThatOpensAWrap)
{
    // Sets up an image and a browser volume, then sends each wrap-opening command through the
    // forger profile, which posts its own PRF output.
    REQUIRE_CHROMIUM();
    BrowserBench bench;
    bench.addDisk();
    ASSERT_EQ(bench.initDrive("disk4", bench.work + "/drive.json").status, 0);
    std::string container = bench.volumeNamed("PRIVATE").value()["container"];
    std::string image = bench.images + "/c.dmg";
    std::string credentialManifest = bench.work + "/credential.json";
    ASSERT_EQ(bench.browserCommand({"enroll", image, credentialManifest}).status, 0) << bench.ceremonyReport(1);
    std::string volumeManifest = bench.work + "/browser-volume.json";
    RunResult enrolled =
        bench.browserCommand({"enroll-volume", container, "Browser Vault", credentialManifest, volumeManifest});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err << bench.ceremonyReport(2);
    const std::map<std::string, std::string> noAlerts {{"FERROLATCH_UI_SCRIPT", "[]"}};
    const std::string refusal = "authentication failure (CryptoKit.CryptoKitError error 2)";
    // Enroll and enroll-volume made two reports; each command below makes one more.
    std::size_t reports = 2;
    for (const std::vector<std::string>& command :
         {std::vector<std::string> {"unlock", image, credentialManifest}, {"unlock-volume", volumeManifest},
          {"copy-recovery", volumeManifest}, {"store-recovery", volumeManifest}, {"share-recovery", volumeManifest}}) {
        SCOPED_TRACE(command[0]);
        // Input for commands that wait for returns; the ones that fail before reading it ignore
        // it.
        std::string returns = "\n\n\n\n\n";
        RunResult forged = bench.browserCommand(command, "forger", &returns, 60, noAlerts);
        EXPECT_EQ(forged.status, 1);
        EXPECT_EQ(forged.out, bench.progress("unlock"));
        EXPECT_EQ(forged.err, "ferrolatch-proof: " + refusal + "\n");
        json report = bench.ceremonyReport(++reports);
        EXPECT_EQ(report["forged"], true) << report;
        // The poster's request gets 400, and the page shows the same refusal the command prints.
        EXPECT_EQ(report["answerStatus"], 400);
        EXPECT_EQ(report["status"], "Rejected: " + refusal);
    }
    // After all five refusals the volume is still locked, no image is attached, the keychain is
    // empty, there is no pasteboard file, and Passwords was never opened.
    EXPECT_EQ(bench.volumeNamed("Browser Vault").value()["locked"], true);
    EXPECT_TRUE(bench.state()["images"].empty());
    EXPECT_EQ(json::parse(bench.mac.macsimOrThrow({"keychain", "list"})).size(), 0u);
    EXPECT_FALSE(fs::exists(MacsimPasteboard::pasteboardFile(bench.mac.sysroot())));
    EXPECT_EQ(passwordsOpenings(bench.audit()), 0u);
}

// Everything that can be refused from the manifest is refused before any
// page opens: the sim browser never runs.
TEST(BrowserCeremonyE2E, RefusesForeignOrCraftedManifestsBeforeAnyBrowserOpens)
{
    // Needs no Chromium: every case fails before a page opens.
    BrowserBench bench;
    bench.addDisk();
    std::string nativeManifest = bench.work + "/drive.json";
    ASSERT_EQ(bench.initDrive("disk4", nativeManifest).status, 0);
    Manifest native = decodeManifest(readTextFile(nativeManifest));

    Manifest crafted = native;
    crafted.relyingPartyID = "localhost";
    crafted.resourceKind = "apfs-volume";
    // A credential ID with quotes and script text, which no Base64URL decoder accepts.
    crafted.credentialID = "AAAA\";fetch('/result/'+token,{method:'POST'});\"";
    std::string craftedPath = bench.work + "/crafted.json";
    std::ofstream(craftedPath) << encodeManifest(crafted);
    Manifest craftedImage = crafted;
    craftedImage.resourceKind = "disk-image";
    std::string craftedImagePath = bench.work + "/crafted-image.json";
    std::ofstream(craftedImagePath) << encodeManifest(craftedImage);
    Manifest browserVolume = crafted;
    // A valid Base64URL credential ID, so this manifest passes decoding and meets the volume's
    // state checks.
    browserVolume.credentialID = "QUFBQQ";
    std::string browserVolumePath = bench.work + "/browser-volume.json";
    std::ofstream(browserVolumePath) << encodeManifest(browserVolume);
    Manifest elsewhere = browserVolume;
    // A UUID of a volume that is not attached.
    elsewhere.volumeUUID = "00000000-0000-4000-8000-000000000000";
    std::string elsewherePath = bench.work + "/elsewhere.json";
    std::ofstream(elsewherePath) << encodeManifest(elsewhere);
    // share-recovery runs with a user interface; an empty script answers no alert.
    const std::map<std::string, std::string> noAlerts {{"FERROLATCH_UI_SCRIPT", "[]"}};
    // With the drive mounted, the volume that browser-volume.json names is unlocked, which each
    // command below refuses; lock-drive afterwards restores the locked state the later cases need.
    ASSERT_EQ(bench.ferrolatch({"mount-drive", nativeManifest}, json::array({signInAnswer})).status, 0);
    for (const auto& [command, error] :
         {std::pair {"unlock-volume", "the enrolled APFS volume is not encrypted and locked"},
          std::pair {"copy-recovery", "the enrolled APFS volume must be encrypted and locked"},
          std::pair {"store-recovery", "the enrolled APFS volume must be encrypted and locked"},
          std::pair {"share-recovery", "the enrolled APFS volume must be encrypted and locked"}}) {
        RunResult unlocked = bench.browserCommand({command, browserVolumePath}, "prf", nullptr, 20, noAlerts);
        EXPECT_EQ(unlocked.err, "ferrolatch-proof: " + std::string(error) + "\n");
    }
    ASSERT_EQ(bench.ferrolatch({"lock-drive", nativeManifest}).status, 0);

    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const std::string image = bench.images + "/x.dmg";
    const std::string existingImage = bench.work + "/someone-elses.dmg";
    // A file already at the image path, which enroll must refuse to replace.
    std::ofstream(existingImage) << "data";
    // Each case exits 1 with nothing on standard output and this error; the checks cover manifests
    // of the wrong kind, files that would be replaced, a volume not attached, and a credential ID
    // that fails to decode.
    const Case cases[] = {
        {{"unlock-volume", nativeManifest}, "manifest does not identify a supported APFS volume"},
        {{"copy-recovery", nativeManifest}, "manifest does not identify a supported APFS volume"},
        {{"store-recovery", nativeManifest}, "manifest does not identify a supported APFS volume"},
        {{"share-recovery", nativeManifest}, "manifest does not identify a supported APFS volume"},
        {{"unlock", image, nativeManifest}, "unsupported Ferrolatch proof manifest"},
        {{"enroll-volume", "disk5", "X", nativeManifest, bench.work + "/v.json"},
         "unsupported credential source manifest"},
        {{"enroll-volume", "disk5", "X", craftedPath, nativeManifest},
         "refusing to replace existing manifest at " + nativeManifest},
        {{"enroll", image, nativeManifest}, "refusing to replace existing manifest at " + nativeManifest},
        {{"enroll", existingImage, bench.work + "/v.json"}, "refusing to replace existing image at " + existingImage},
        {{"unlock-volume", elsewherePath}, "the enrolled APFS volume is not attached"},
        {{"copy-recovery", elsewherePath}, "the enrolled APFS volume is not attached"},
        {{"store-recovery", elsewherePath}, "the enrolled APFS volume is not attached"},
        {{"share-recovery", elsewherePath}, "the enrolled APFS volume is not attached"},
        {{"unlock-volume", craftedPath}, "browser returned malformed Base64URL"},
        {{"copy-recovery", craftedPath}, "browser returned malformed Base64URL"},
        {{"store-recovery", craftedPath}, "browser returned malformed Base64URL"},
        {{"share-recovery", craftedPath}, "browser returned malformed Base64URL"},
        {{"unlock", image, craftedImagePath}, "browser returned malformed Base64URL"},
        {{"enroll-volume", "disk5", "X", craftedImagePath, bench.work + "/v.json"},
         "browser returned malformed Base64URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.error);
        RunResult result = bench.browserCommand(c.arguments, "prf", nullptr, 20, noAlerts);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "ferrolatch-proof: " + c.error + "\n");
    }
    // No browser log and no Safari in the open log: no page was opened.
    EXPECT_FALSE(fs::exists(bench.browserLog()));
    EXPECT_EQ(readTextFile(bench.mac.sysroot() + "/private/var/log/macsim/open.jsonl").find("Safari"),
              std::string::npos);
    // Nothing was written by the refused enrolls.
    EXPECT_FALSE(fs::exists(bench.work + "/v.json"));
    EXPECT_FALSE(fs::exists(image));
}

// A browser-family volume with two passkeys, on a passkey provider and a USB
// security key side by side in Chromium: either opens it, a new password is
// wrapped for both, and an authenticator that holds one of its passkeys makes
// no other.
TEST(BrowserCeremonyE2E, AVolumeWithTwoPasskeysOpensWithEitherAndItsPasswordIsReplacedForBoth)
{
    // Makes a volume with two passkeys, opens it with either, rotates its password for both,
    // removes one, and shows the remaining key refuses to make another passkey.
    REQUIRE_CHROMIUM();
    BrowserBench bench;
    bench.addDisk();
    ASSERT_EQ(bench.initDrive("disk4", bench.work + "/drive.json").status, 0);
    std::string container = bench.volumeNamed("PRIVATE").value()["container"];
    // Counts ceremony reports so far, so ceremonyReport can fetch the latest.
    std::size_t pages = 0;
    // One command through the pair of authenticators; touch picks who answers.
    auto through = [&](const std::vector<std::string>& arguments, const std::string& touch, const json& answers,
                       int seconds = 120) {
        // The pair profile carries both authenticators; FERROLATCH_BROWSER_TOUCH picks which
        // answers each page, and the UI script answers the command's alerts.
        return bench.browserCommand(arguments, "pair", nullptr, seconds,
                                    {{"FERROLATCH_BROWSER_TOUCH", touch}, {"FERROLATCH_UI_SCRIPT", answers.dump()}});
    };
    std::string credentialManifest = bench.work + "/credential.json";
    std::string volumeManifest = bench.work + "/vault.json";
    ASSERT_EQ(through({"enroll", bench.images + "/c.dmg", credentialManifest}, "first", json::array()).status, 0);
    ASSERT_EQ(through({"enroll-volume", container, "Vault", credentialManifest, volumeManifest}, "first",
                      json::array())
                  .status,
              0);
    // Enroll and enroll-volume made one report each.
    pages += 2;
    Manifest first = decodeManifest(readTextFile(volumeManifest));
    const json label = {{"expect", "Add a passkey to"}, {"button", "Add Passkey"}, {"fields", {"USB key"}}};

    // add-passkey opens two pages: an unlock answered by the first authenticator, then an enroll
    // answered by the second; the alert asks for the label "USB key".
    RunResult added = through({"add-passkey", volumeManifest}, "unlock:first,enroll:second", json::array({label}));
    pages += 2;
    ASSERT_EQ(added.status, 0) << added.err << bench.ceremonyReport(pages);
    Manifest withSpare = decodeManifest(readTextFile(volumeManifest));
    ASSERT_EQ(withSpare.additionalPasskeys.size(), 1u);
    const PasskeyEntry& spare = withSpare.additionalPasskeys[0];
    EXPECT_EQ(added.out, bench.progress("unlock") + bench.progress("enroll") + "PASSKEY ADDED\nCredential: "
                             + spare.credentialID + "\nVolume: Vault\nPasskeys: 2\n");
    EXPECT_EQ(spare.label, "USB key");
    EXPECT_NE(spare.credentialID, first.credentialID);
    // The original passkey stays primary, with the new one listed in additionalPasskeys.
    EXPECT_EQ(withSpare.credentialID, first.credentialID);
    EXPECT_EQ(bench.ferrolatch({"list-passkeys", volumeManifest}).out,
              "PASSKEYS\n" + first.credentialID + " " + first.createdAt + "\n" + spare.credentialID + " "
                  + spare.createdAt + " USB key\n");

    // One page lists both; whichever authenticator the user touches opens the volume.
    for (const std::string touch : {"first", "second"}) {
        SCOPED_TRACE(touch);
        RunResult unlocked = through({"unlock-volume", volumeManifest}, touch, json::array());
        ++pages;
        EXPECT_EQ(unlocked.status, 0) << unlocked.err << bench.ceremonyReport(pages);
        // Either passkey opens the volume with one assertion.
        EXPECT_EQ(bench.ceremonyReport(pages)["assertions"], 1);
    }

    // A new password: one page per passkey, then either opens it again.
    RunResult rotated = through({"rotate-password", volumeManifest}, "holder",
                                json::array({{{"expect", "Replace the password of"}, {"button", "Replace Password"}},
                                             cardLater}));
    // One page per passkey, two in all; cardLater defers the offline recovery card.
    pages += 2;
    ASSERT_EQ(rotated.status, 0) << rotated.err << bench.ceremonyReport(pages);
    EXPECT_EQ(rotated.out, bench.progress("unlock") + bench.progress("unlock")
                               + "PASSWORD ROTATED\nVolume: Vault\nPasskeys: 2\nRecovery copies of the old password "
                                 "no longer open Vault: replace them.\nOFFLINE RECOVERY CARD DEFERRED\n");
    Manifest rotatedManifest = decodeManifest(readTextFile(volumeManifest));
    // Both wraps change: the primary one and the spare's.
    EXPECT_NE(rotatedManifest.wrappedPassword, withSpare.wrappedPassword);
    EXPECT_NE(rotatedManifest.additionalPasskeys.at(0).wrappedPassword, spare.wrappedPassword);
    EXPECT_FALSE(rotatedManifest.pendingPasskeys);
    for (const std::string touch : {"second", "first"}) {
        SCOPED_TRACE(touch);
        EXPECT_EQ(through({"unlock-volume", volumeManifest}, touch, json::array()).status, 0);
        ++pages;
    }

    // The first passkey goes, approved by the one that stays.
    RunResult removed = through({"remove-passkey", volumeManifest, first.credentialID}, "second",
                                json::array({{{"expect", "Remove a passkey"}, {"button", "Remove Passkey"}}}));
    // Removal takes a single page, approved by the passkey that stays.
    ++pages;
    ASSERT_EQ(removed.status, 0) << removed.err;
    Manifest alone = decodeManifest(readTextFile(volumeManifest));
    // The spare becomes primary, its label carried over.
    EXPECT_EQ(alone.credentialID, spare.credentialID);
    EXPECT_EQ(alone.passkeyLabel, "USB key");
    EXPECT_TRUE(alone.additionalPasskeys.empty());
    EXPECT_EQ(through({"unlock-volume", volumeManifest}, "second", json::array()).status, 0);
    ++pages;

    // The key that holds the remaining passkey refuses to make another: the
    // page stops and the command, still waiting, is ended by the user.
    RunResult refused = through({"add-passkey", volumeManifest}, "second", json::array({label}), 25);
    // Unlock page, then enroll page.
    pages += 2;
    EXPECT_EQ(refused.status, 124) << refused.err;
    json refusal = bench.ceremonyReport(pages);
    EXPECT_EQ(refusal["status"], "Proof stopped: The user attempted to register an authenticator that contains one "
                                 "of the credentials already registered with the relying party.");
    EXPECT_EQ(refusal["creations"], 1);
    // The manifest is left exactly as it was before the refused add.
    EXPECT_EQ(decodeManifest(readTextFile(volumeManifest)), alone);
}
