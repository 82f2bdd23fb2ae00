/*
 * Implements macsim's `passkey` and `securitykey` subcommands on the virtual Mac's file tree under
 * sysroot. `authenticators` builds the list of places that hold passkeys: the user's iCloud
 * Keychain store comes first, then every `.db` file in the security-keys folder in name order. A
 * key is marked plugged when a matching marker exists in the plugged folder. Listing reads each
 * store and prints one JSON object per passkey. Deletion parses a hex credential ID and rewrites
 * the first store that holds it while that store is record-locked. Adding a key creates an empty
 * store and its marker; plug and unplug only create or remove the marker.
 */
#include "macsim/passkey_control.h"

#include "common/hex.h"
#include "macsim/basics.h"
#include "macsim/file_ops.h"
#include "platform/macsim/passkey_store.h"
#include "platform/posix/record_lock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>

namespace macsim {

namespace {

using namespace ferrolatch;
namespace fs = std::filesystem;

// One place that keeps passkeys. The keychain entry keeps the default plugged value of true.
struct Authenticator {
    std::string name; // "iCloud Keychain" or the security key's name
    // Path of the store file that readPasskeyStore and writePasskeyStore act on.
    std::string store;
    bool plugged = true;
};

// The keychain is always at index 0, and listPasskeys relies on that to set securityKey. A missing
// or unreadable keys folder sets error instead of throwing, so the loop runs zero times and only
// the keychain is returned.
std::vector<Authenticator> authenticators(const std::string& sysroot, const std::string& loginName)
{
    std::vector<Authenticator> found {
        {"iCloud Keychain", sysroot + "/Users/" + loginName + "/Library/Keychains/" + std::string(platformPasskeyStoreName)}};
    std::vector<std::string> keys;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(securityKeysDirectory(sysroot), error))
        if (entry.path().extension() == ".db")
            keys.push_back(entry.path().stem().string());
    // Directory iteration order is unspecified, so sorting keeps listings stable. It also fixes
    // the order in which deletePasskey searches the stores.
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys)
        found.push_back({key, securityKeysDirectory(sysroot) + "/" + key + ".db",
                         fs::exists(pluggedSecurityKeysDirectory(sysroot) + "/" + key)});
    return found;
}

// Any read failure is rethrown as a ToolError that names the authenticator, so the message says
// which store could not be read.
std::vector<StoredPasskey> storedIn(const Authenticator& authenticator)
{
    try {
        return readPasskeyStore(authenticator.store);
    } catch (const std::exception& failure) {
        throw ToolError("macsim: the passkeys of " + authenticator.name + " cannot be read: " + failure.what());
    }
}

// Prints a single JSON array with two-space indentation; with no passkeys anywhere it prints []. A
// store that cannot be read aborts the whole listing through storedIn's ToolError.
void listPasskeys(const std::string& sysroot, const std::string& loginName)
{
    nlohmann::json listing = nlohmann::json::array();
    std::vector<Authenticator> all = authenticators(sysroot, loginName);
    for (std::size_t index = 0; index < all.size(); ++index) {
        const Authenticator& authenticator = all[index];
        // securityKey is true for every entry after index 0. Credential IDs are printed in hex,
        // the same form deletePasskey accepts.
        for (const StoredPasskey& passkey : storedIn(authenticator))
            listing.push_back({{"authenticator", authenticator.name},
                               {"securityKey", index > 0},
                               {"plugged", authenticator.plugged},
                               {"relyingParty", passkey.relyingParty},
                               {"credentialID", hexString(passkey.credentialID)},
                               {"userName", passkey.userName}});
    }
    std::cout << listing.dump(2) << "\n";
}

// Reads two digits per byte, high digit first, so "0a13" gives {0x0a, 0x13}. Empty or odd-length
// text, or any character for which hexDigitValue returns a negative value, gives nullopt.
std::optional<std::vector<std::uint8_t>> parseHex(const std::string& text)
{
    if (text.empty() || text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t index = 0; index < text.size(); index += 2) {
        int high = hexDigitValue(text[index]);
        int low = hexDigitValue(text[index + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// As the user removes a passkey in the system's settings (or resets a key).
void deletePasskey(const std::string& sysroot, const std::string& loginName, const std::string& credentialText)
{
    std::optional<std::vector<std::uint8_t>> credential = parseHex(credentialText);
    if (!credential)
        throw ToolError("macsim: a credential ID is written in hex, as `macsim passkey list` prints it");
    for (const Authenticator& authenticator : authenticators(sysroot, loginName)) {
        // The store stays locked from the read until the rewrite is done, so no other change can
        // land between the two. For a store without the passkey, the lock is released at the end
        // of that iteration.
        RecordLock lock(authenticator.store);
        std::vector<StoredPasskey> passkeys = storedIn(authenticator);
        auto held = std::find_if(passkeys.begin(), passkeys.end(),
                                 [&](const StoredPasskey& passkey) { return passkey.credentialID == *credential; });
        if (held == passkeys.end())
            continue;
        // Only the first match in the first store that holds it is removed. The function then
        // returns without looking at later stores.
        passkeys.erase(held);
        writePasskeyStore(authenticator.store, passkeys);
        std::cout << "deleted the passkey " << credentialText << " from " << authenticator.name << "\n";
        return;
    }
    throw ToolError("macsim: no authenticator holds the passkey " + credentialText);
}

// A key's name is a file name of the virtual Mac's own folders.
void requireKeyName(const std::string& name)
{
    // Only ASCII letters, digits, '-', '_' and '.' are allowed, with no leading dot. So the name
    // can never be "." or "..", hidden, or contain a slash: "key-1.a" passes, while ".x" and "a/b"
    // fail.
    bool safe = !name.empty() && name.size() <= 32 && name.front() != '.'
        && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
                   || c == '.';
           });
    if (!safe)
        throw ToolError("macsim: a security key's name is 1 to 32 letters, digits, '.', '-' or '_'");
}

// Creates the parent folders, then an empty file only when nothing exists at path yet, so an
// existing marker is left as it is.
void touch(const std::string& path)
{
    makeDirectories(fs::path(path).parent_path().string());
    if (!pathExists(path))
        writeFileAtomically(path, std::string());
}

}

// Only `list` alone or `delete ID` are accepted; any other verb or argument count goes to
// usageError.
void passkeyCommand(const std::string& sysroot, const std::string& loginName, const std::vector<std::string>& arguments)
{
    if (arguments.size() == 1 && arguments[0] == "list")
        return listPasskeys(sysroot, loginName);
    if (arguments.size() == 2 && arguments[0] == "delete")
        return deletePasskey(sysroot, loginName, arguments[1]);
    usageError();
}

void securityKeyCommand(const std::string& sysroot, const std::vector<std::string>& arguments)
{
    if (arguments.size() != 2)
        usageError();
    const std::string& verb = arguments[0];
    const std::string& name = arguments[1];
    // The name is checked before it is joined into any path, whatever the verb.
    requireKeyName(name);
    std::string store = securityKeysDirectory(sysroot) + "/" + name + ".db";
    std::string plugged = pluggedSecurityKeysDirectory(sysroot) + "/" + name;
    // add refuses an existing store, creates the keys folder with owner-only access, writes an
    // empty store and plugs the new key at once.
    if (verb == "add") {
        if (fs::exists(store))
            throw ToolError("macsim: there is already a security key named " + name);
        makeDirectories(securityKeysDirectory(sysroot), 0700);
        writePasskeyStore(store, {});
        touch(plugged);
    } else if (verb == "plug" || verb == "unplug") {
        if (!fs::exists(store))
            throw ToolError("macsim: there is no security key named " + name);
        if (verb == "plug")
            touch(plugged);
        else
            fs::remove(plugged);
    } else {
        usageError();
    }
}

}
