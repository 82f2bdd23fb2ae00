/*
 * Tests storeObtainedRecovery and shareObtainedRecovery, which take a volume password already
 * obtained. One saves it as a keychain item and the other offers it through the shared-credential
 * service. A Bench wires a fake keychain, a fake tool runner, a manual clock and a headless main
 * loop into BrowserRecoveryServices, and captures the printed output. Success must print a fixed
 * report naming the website and account, run the command that opens Passwords, and empty the
 * password. Each failure case must print nothing, run no tool, leave no keychain item and still
 * empty the password.
 */
#include "commands/browser_commands.h"

#include "common/constants.h"
#include "common/errors.h"
#include "platform/headless/headless_main_loop.h"
#include "tests/support/fakes.h"
#include "tests/support/keychain_fakes.h"
#include "tests/support/recovery_fakes.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ferrolatch;
using namespace ferrolatch::recovery_testing;
using ferrolatch::testing::FakeKeychain;
using ferrolatch::testing::FakeToolRunner;

namespace {

// The account name is built from this UUID, so items and shared entries are expected under exactly
// that account.
const std::string uuid = "6A0D3C2E-1F4B-4E8A-9C7D-5B3A2F1E0D9C";
const std::string account = "Ferrolatch Browser Vault " + uuid;
// A 43-character text used as the obtained password.
const std::string key43 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg";
// The exact tool command that counts as opening Passwords.
const std::vector<std::string> openPasswords {"/usr/bin/open", "-a", "Passwords"};

// The second half of a browser recovery command, its password obtained.
struct Bench {
    // The main loop runs on this clock, and the sharing answer is scheduled one second ahead on
    // that loop.
    ManualClock clock;
    HeadlessMainLoop loop {clock};
    FakeKeychain keychain;
    FakeToolRunner tools;
    std::ostringstream out;
    // Members are built in declaration order, so the keychain, loop, tools and stream already
    // exist when the services take them.
    BrowserRecoveryServices services {keychain, loop, tools, out};
    // Holds the password, the volume name and the UUID. Each test checks afterwards that its
    // password was emptied.
    BrowserVolumePassword obtained {SecretBytes::copyOf(key43), "Browser Vault", uuid};

    // The shared-credential service answers a second later on the main loop, with the status the test chose.
    Bench() { keychain.answerSharingAfter(loop, 1.0, errSecSuccess, std::nullopt); }

    // Runs a command and returns its ProofError message, or an empty string on success. Other
    // exception types propagate to the test.
    std::string failure(void (*command)(BrowserRecoveryServices&, BrowserVolumePassword&))
    {
        try {
            command(services, obtained);
        } catch (const ProofError& error) {
            return error.what();
        }
        return "";
    }

    bool openedPasswords() const
    {
        std::vector<std::vector<std::string>> commands = tools.commands();
        return std::find(commands.begin(), commands.end(), openPasswords) != commands.end();
    }
};

// The line naming the recovery credential's domain, expected in both success reports.
const std::string website = "Website: " + std::string(recoveryCredentialDomain) + "\n";

}

TEST(BrowserRecovery, StoreSavesTheItemReportsAndOpensPasswordsWhetherOrNotPasswordsOpens)
{
    Bench t;
    for (bool opens : {true, false}) {
        SCOPED_TRACE(opens);
        // Answers and recorded calls are cleared, so each pass sees only its own command. When
        // opens is false no answer is set for it, and the store must still pass.
        t.tools.answers.clear();
        t.tools.calls.clear();
        if (opens)
            t.tools.answers[{"-a", "Passwords"}] = ToolOutcome {0, "", ""};
        t.out.str("");
        // The previous pass emptied the password, so it is refilled before running again.
        t.obtained.password = SecretBytes::copyOf(key43);

        EXPECT_EQ(t.failure(storeObtainedRecovery), "");
        EXPECT_EQ(t.out.str(), "RECOVERY STORAGE PROOF PASSED\n"
                             "Saved and read back an iCloud-synchronizable Internet password item.\n"
                                 + website + "Account: " + account + "\n");
        // Exactly one keychain item, under the account and holding the password.
        EXPECT_EQ(t.keychain.valuesByAccount(), (std::map<std::string, std::string> {{account, key43}}));
        EXPECT_EQ(t.tools.commands(), std::vector<std::vector<std::string>> {openPasswords});
        EXPECT_TRUE(t.obtained.password.empty());
    }
}

TEST(BrowserRecovery, ShareOffersThePasswordForTheAccountReportsAndOpensPasswords)
{
    Bench t;
    EXPECT_EQ(t.failure(shareObtainedRecovery), "");
    EXPECT_EQ(t.out.str(), "PASSWORDS SHARED-CREDENTIAL PROOF PASSED\n"
                         "The signed app saved or updated the visible recovery credential through macOS.\n"
                             + website + "Account: " + account + "\n");
    // Sharing records domain, account and password as one entry.
    EXPECT_EQ(t.keychain.shared(),
              std::vector<std::string> {std::string(recoveryCredentialDomain) + " " + account + " " + key43});
    EXPECT_TRUE(t.keychain.items.empty()) << "sharing writes no keychain item of its own";
    EXPECT_TRUE(t.openedPasswords());
    EXPECT_TRUE(t.obtained.password.empty());
}

// However the second half fails, nothing is reported, Passwords stays shut
// and the password is zeroed.
TEST(BrowserRecovery, AFailureReportsNothingAndStillZeroesThePassword)
{
    struct Case {
        const char* name;
        void (*command)(BrowserRecoveryServices&, BrowserVolumePassword&);
        std::function<void(Bench&)> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"keychain refuses", storeObtainedRecovery,
         [](Bench& t) { t.keychain.forced["add"] = -25308; },
         "could not store the synchronizable recovery password: User interaction is not allowed. (-25308)"},
        {"user says Not Now", shareObtainedRecovery,
         [](Bench& t) {
             // The expected error shows the run receives this status and message, not the success
             // answer Bench arranged. The message is quoted verbatim in the error.
             t.keychain.answerSharingAfter(t.loop, 1.0, -128,
                                           "The operation couldn’t be completed. (OSStatus error -128.)");
         },
         "Passwords rejected the shared recovery credential: The operation couldn’t be completed. (OSStatus error "
         "-128.)"},
        {"password not UTF-8", shareObtainedRecovery,
         [](Bench& t) { t.obtained.password = SecretBytes::copyOf(std::string("\xff\xfe", 2)); },
         "recovery password was not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Bench for each case, so one case's forced status or answer cannot reach the
        // next.
        Bench t;
        c.arrange(t);
        EXPECT_EQ(t.failure(c.command), c.error);
        EXPECT_EQ(t.out.str(), "");
        // No tool ran, so Passwords was not opened, and no keychain item remains after the
        // failure.
        EXPECT_TRUE(t.tools.calls.empty());
        EXPECT_TRUE(t.obtained.password.empty());
        EXPECT_TRUE(t.keychain.items.empty());
    }
}
