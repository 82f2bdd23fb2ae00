#pragma once

// A set-up drive on a virtual Mac whose user also owns a security key, for
// the suites about spare passkeys and password rotation.
#include "common/hex.h"
#include "enrolment/passkey_set.h"
#include "tests/e2e/agent_mac.h"

#include <set>

namespace ferrolatch::e2e::drive {

inline const std::string spareKey = "Spare";
inline const std::string useSpareKey = "Use Security Key \u201c" + spareKey + "\u201d";
inline const json cancelAnswer = {{"expect", ""}, {"button", "Cancel"}};

inline json labelAnswer(const std::string& label)
{
    return {{"expect", "Add a passkey to"}, {"button", "Add Passkey"}, {"fields", json::array({label})}};
}
// A sign-in sheet answered with the given button ("Continue" takes the first
// authenticator offered, the iCloud Keychain when it holds a passkey).
inline json signIn(const std::string& button)
{
    return {{"expect", "Sign in to " + std::string(relyingPartyDomain)}, {"button", button}};
}
inline json create(const std::string& button)
{
    return {{"expect", "Create a passkey for " + std::string(relyingPartyDomain)}, {"button", button}};
}
inline const json replacePassword = {{"expect", "Replace the password of"}, {"button", "Replace Password"}};

struct SpareMac : AgentMac {
    void setUpDrive()
    {
        addDisk();
        RunResult initialised = initDrive("disk4", manifestPath);
        if (initialised.status != 0)
            throw std::runtime_error("init-drive failed: " + initialised.err);
        dataUUID = json::parse(readTextFile(manifestPath))["volumeUUID"];
        originalManifest = readTextFile(manifestPath);
    }

    // Plugs in a new security key and makes a spare passkey on it; the iCloud
    // Keychain, which holds the first passkey, is excluded.
    RunResult addSpare(const std::string& label = "Spare key")
    {
        if (!fs::exists(mac.sysroot() + "/private/var/db/macsim/security-keys/" + spareKey + ".db"))
            mac.macsimOrThrow({"securitykey", "add", spareKey});
        return ferrolatch({"add-passkey", manifestPath}, json::array({labelAnswer(label), signIn("Continue"), create("Continue")}));
    }

    Manifest manifest(const std::string& path) { return decodeManifest(readTextFile(path)); }
    Manifest manifest() { return manifest(manifestPath); }

    // The copy on the drive's FERROLATCH volume, wherever it is mounted.
    std::string bootstrapManifest()
    {
        json machine = state();
        for (const json& volume : machine["volumes"])
            if (volume["name"] == "FERROLATCH" && volume["mounted"] == true)
                return std::string(volume["mountPoint"]) + "/ferrolatch.json";
        throw std::runtime_error("the FERROLATCH volume is not mounted");
    }
    std::string registryEntry() { return home + "/Library/Application Support/Ferrolatch/Drives/" + dataUUID + ".json"; }
    std::string journal() { return home + "/Library/Application Support/Ferrolatch/Changes/" + dataUUID + ".json"; }

    // Every copy holds exactly the same bytes, and no change is left half done.
    void expectCopiesAgree()
    {
        std::string mine = readTextFile(manifestPath);
        EXPECT_EQ(readTextFile(bootstrapManifest()), mine);
        EXPECT_EQ(readTextFile(registryEntry()), mine);
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_FALSE(manifest().pendingPasskeys) << mine;
    }

    // The passkeys of every authenticator the user owns.
    std::vector<StoredPasskey> everyStoredPasskey()
    {
        std::vector<StoredPasskey> all = readPasskeyStore(passkeyStorePath());
        std::string keys = mac.sysroot() + "/private/var/db/macsim/security-keys";
        if (fs::exists(keys))
            for (const auto& entry : fs::directory_iterator(keys))
                for (StoredPasskey& passkey : readPasskeyStore(entry.path().string()))
                    all.push_back(std::move(passkey));
        return all;
    }

    // What a passkey's wrap holds, learnt the way only its owner could: from
    // the authenticator's own secret.
    std::string passwordThrough(const PasskeyEntry& passkey)
    {
        auto credential = base64URLDecode(passkey.credentialID).value();
        auto salt = base64URLDecode(passkey.prfSalt).value();
        for (const StoredPasskey& stored : everyStoredPasskey()) {
            if (stored.credentialID != credential)
                continue;
            SecretBytes password = openPasskeyWrap(passkey, passkeyPrf(stored.secret, salt), relyingPartyDomain);
            return std::string(password.bytes().begin(), password.bytes().end());
        }
        throw std::runtime_error("no authenticator holds the passkey " + passkey.credentialID);
    }

    std::string dataDevice() { return (*volumeNamed("PRIVATE"))["device"]; }
    // Whether the volume takes the password, asked of diskutil itself.
    bool volumeTakes(const std::string& password)
    {
        std::string input = password + "\n";
        return mac.tool("/usr/sbin/diskutil", {"apfs", "unlockVolume", dataDevice(), "-stdinpassphrase", "-verify"},
                        &input)
                   .status
            == 0;
    }

    void deleteFromAuthenticator(const std::string& credentialText)
    {
        mac.macsimOrThrow({"passkey", "delete", hexString(base64URLDecode(credentialText).value())});
    }

    std::string originalManifest;
};

}
