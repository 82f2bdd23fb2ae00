/*
 * Tests how the recovery password is saved as a synchronizable internet-password item, against a
 * fake keychain that records each operation with its attributes. A save adds the item, or updates
 * it in place when the add finds a duplicate. It then reads the data back and compares it with the
 * secret, and only then deletes the legacy item, which carries a path. The recorded operation
 * names show this order. Every failure comes out as a ProofError whose text joins the failing
 * step's context with a description of the status. describeSecurityStatus builds that description
 * from the platform's text, or from the bare number when there is none.
 */
#include "recovery/keychain_recovery.h"

#include "common/constants.h"
#include "common/errors.h"
#include "tests/support/keychain_fakes.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

using namespace ferrolatch;
using ferrolatch::testing::FakeKeychain;
using ferrolatch::testing::textOf;

namespace {

const std::string uuid = "6A0D3C2E-1F4B-4E8A-9C7D-5B3A2F1E0D9C";
// The account name keeps the UUID in the caller's upper case.
const std::string account = "Ferrolatch Backup " + uuid;
const std::string password = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg";

// Only the item store: the recovery item never goes through the shared-credential service.
FakeKeychain itemStore()
{
    FakeKeychain keychain;
    keychain.sharingIsAFault = true;
    return keychain;
}

SecretBytes secret(const std::string& text = password) { return SecretBytes::copyOf(text); }

// Holds the attributes that the add and the read-back query share. An absent path is what sets the
// new item apart from the legacy one.
void expectIdentity(const KeychainAttributes& attributes)
{
    EXPECT_EQ(attributes.itemClass, "inet");
    EXPECT_EQ(attributes.account, account);
    EXPECT_EQ(attributes.server, std::string(recoveryCredentialDomain));
    EXPECT_EQ(attributes.protocol, "htps");
    EXPECT_EQ(attributes.authenticationType, "form");
    EXPECT_EQ(attributes.synchronizable, true);
    EXPECT_FALSE(attributes.path);
}

}

TEST(KeychainRecoveryItem, FirstStoreAddsTheSynchronizableItemReadsItBackAndCleansTheLegacyItem)
{
    FakeKeychain keychain = itemStore();
    EXPECT_EQ(saveRecoveryKeychainItem(keychain, secret(), "Backup", uuid), account);

    // The read-back comes before the legacy delete, so cleanup runs only once the new item has
    // been verified.
    EXPECT_EQ(keychain.operations(), (std::vector<std::string> {"add", "copy data one", "delete"}));
    const KeychainAttributes& added = keychain.calls[0].second;
    expectIdentity(added);
    EXPECT_EQ(added.label, "Ferrolatch recovery \u2014 Backup");
    EXPECT_EQ(added.description, "Manual APFS recovery password for Ferrolatch volume " + uuid);
    EXPECT_EQ(added.comment, "Use this password in Disk Utility if Ferrolatch cannot unlock the volume.");
    EXPECT_EQ(added.isInvisible, false);
    EXPECT_EQ(added.accessible, "ak");
    EXPECT_EQ(textOf(*added.valueData), password);

    const KeychainAttributes& readBack = keychain.calls[1].second;
    expectIdentity(readBack);
    // The read-back query carries no value data; it only identifies the item to copy.
    EXPECT_FALSE(readBack.valueData);

    const KeychainAttributes& legacy = keychain.calls[2].second;
    EXPECT_EQ(legacy.itemClass, "inet");
    EXPECT_EQ(legacy.account, account);
    EXPECT_EQ(legacy.server, std::string(recoveryCredentialDomain));
    EXPECT_EQ(legacy.protocol, "htps");
    EXPECT_EQ(legacy.authenticationType, "dflt");
    // Unlike the account, the legacy path ends in the lower-cased UUID, and its authentication
    // type differs from the new item's.
    EXPECT_EQ(legacy.path, "/recovery/6a0d3c2e-1f4b-4e8a-9c7d-5b3a2f1e0d9c");
    EXPECT_EQ(legacy.synchronizable, true);
    ASSERT_EQ(keychain.items.size(), 1u);
}

TEST(KeychainRecoveryItem, SecondStoreUpdatesTheSameItemInPlaceWithoutTouchingItsAccessibility)
{
    FakeKeychain keychain = itemStore();
    saveRecoveryKeychainItem(keychain, secret("first password"), "Backup", uuid);
    keychain.items[0].attributes.accessible = "ck"; // set by someone else since
    keychain.calls.clear();

    EXPECT_EQ(saveRecoveryKeychainItem(keychain, secret(), "Backup", uuid), account);
    // The add fails because the item already exists, so the save falls back to an update. The fake
    // records the update's query and its change set as two separate entries.
    EXPECT_EQ(keychain.operations(), (std::vector<std::string> {"add", "update", "changes", "copy data one", "delete"}));
    expectIdentity(keychain.calls[1].second);
    const KeychainAttributes& changes = keychain.calls[2].second;
    // The change set leaves out accessibility and class, so the item keeps the accessibility value
    // planted above.
    EXPECT_FALSE(changes.accessible);
    EXPECT_FALSE(changes.itemClass);
    EXPECT_EQ(changes.label, "Ferrolatch recovery \u2014 Backup");
    EXPECT_EQ(changes.isInvisible, false);
    ASSERT_EQ(keychain.items.size(), 1u);
    EXPECT_EQ(keychain.items[0].value, password);
    EXPECT_EQ(keychain.items[0].attributes.accessible, "ck");
}

TEST(KeychainRecoveryItem, TheLegacyItemIsDeletedAndItsAbsenceIsNoFailure)
{
    FakeKeychain keychain = itemStore();
    // A legacy item is planted from the same query that the save deletes with. After the save,
    // only the new item without a path remains.
    KeychainAttributes legacy = legacyRecoveryItemQuery(account, uuid);
    keychain.items.push_back({legacy.clone(), "old"});
    saveRecoveryKeychainItem(keychain, secret(), "Backup", uuid);
    ASSERT_EQ(keychain.items.size(), 1u);
    EXPECT_FALSE(keychain.items[0].attributes.path);

    keychain.calls.clear();
    EXPECT_NO_THROW(saveRecoveryKeychainItem(keychain, secret(), "Backup", uuid)); // delete answers -25300
    EXPECT_EQ(keychain.operations().back(), "delete");
}

TEST(KeychainRecoveryItem, EachFailureStopsWithItsMessageAndTheStatusDescribed)
{
    struct Case {
        std::string name;
        std::function<void(FakeKeychain&)> arrange;
        std::string message;
        std::vector<std::string> operations;
    };
    // Each case forces one step to fail and lists the operations expected up to that point, so no
    // later step may run after a failure. When a status has no platform text, it appears as
    // OSStatus and its number.
    const Case cases[] = {
        {"add refused", [](FakeKeychain& k) { k.forced["add"] = -25308; },
         "could not store the synchronizable recovery password: User interaction is not allowed. (-25308)", {"add"}},
        {"update refused", [](FakeKeychain& k) { k.forced["add"] = errSecDuplicateItem; k.forced["update"] = -4; },
         "could not store the synchronizable recovery password: OSStatus -4", {"add", "update", "changes"}},
        {"read-back refused", [](FakeKeychain& k) { k.forced["copy"] = errSecItemNotFound; },
         "stored recovery password could not be read back: The specified item could not be found in the keychain. "
         "(-25300)",
         {"add", "copy data one"}},
        {"read-back without data", [](FakeKeychain& k) { k.copyGivesNothing = true; },
         "stored recovery password could not be read back: No error. (0)", {"add", "copy data one"}},
        {"read-back differs", [](FakeKeychain& k) { k.copyGivesOtherBytes = true; },
         "stored recovery password did not round-trip exactly", {"add", "copy data one"}},
        {"legacy delete refused", [](FakeKeychain& k) { k.forced["delete"] = -25308; },
         "new recovery item passed, but legacy-item cleanup failed: User interaction is not allowed. (-25308)",
         {"add", "copy data one", "delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeychain keychain = itemStore();
        c.arrange(keychain);
        try {
            saveRecoveryKeychainItem(keychain, secret(), "Backup", uuid);
            // Reached only when the save returns instead of throwing.
            ADD_FAILURE() << "no failure";
        } catch (const ProofError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(keychain.operations(), c.operations);
    }
}

// The legacy delete comes after the read-back, so when it fails the new verified item is still
// stored with the new password.
TEST(KeychainRecoveryItem, AFailedLegacyCleanupLeavesTheVerifiedNewItem)
{
    FakeKeychain keychain = itemStore();
    keychain.forced["delete"] = -25308;
    EXPECT_THROW(saveRecoveryKeychainItem(keychain, secret(), "Backup", uuid), ProofError);
    ASSERT_EQ(keychain.items.size(), 1u);
    EXPECT_EQ(keychain.items[0].value, password);
}

// Statuses the platform knows, zero included, get its sentence followed by the number in
// parentheses. Statuses with no text, including the largest 32-bit value, come out as OSStatus and
// the number.
TEST(KeychainRecoveryItem, StatusIsDescribedByThePlatformTextOrByItsNumber)
{
    FakeKeychain keychain = itemStore();
    EXPECT_EQ(describeSecurityStatus(keychain, errSecDuplicateItem),
              "The specified item already exists in the keychain. (-25299)");
    EXPECT_EQ(describeSecurityStatus(keychain, 0), "No error. (0)");
    EXPECT_EQ(describeSecurityStatus(keychain, -67999), "OSStatus -67999");
    EXPECT_EQ(describeSecurityStatus(keychain, 2147483647), "OSStatus 2147483647");
}
