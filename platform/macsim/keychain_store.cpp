/*
 * Keeps a virtual Mac's keychain as one JSON file per user, with attributes stored in the open and
 * each value sealed with AES-256-GCM under a per-Mac key held in a separate file. KeychainFile
 * takes the record lock in its constructor and then loads and decodes the items. It lets the
 * caller edit items(), seal and open values, and write everything back through save(), and it
 * keeps the lock until the object is destroyed. Test faults live in a JSON array file guarded by
 * the same lock; addKeychainFault queues them and takeFault consumes them. The attribute tables
 * drive matching, encoding and decoding alike.
 */
#include "platform/macsim/keychain_store.h"

#include "common/hex.h"
#include "common/json_bounds.h"
#include "platform/posix/atomic_write.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ferrolatch {

namespace {

using nlohmann::json;

// Written as the file's "format" member; decoding rejects any file whose member is not exactly
// this string.
constexpr std::string_view fileFormat = "ferrolatch-macsim-keychain 1";
// Fed to GCM as additional authenticated data in both seal and open, so a sealed value opens only
// when both sides use this same string.
constexpr std::string_view valueContext = "ferrolatch-macsim-keychain value";
constexpr std::size_t keySize = 32;
// The sealed layout is nonce (12 bytes), then ciphertext of the value's length (GCM adds no
// padding), then tag (16 bytes). A 5-byte value gives 33 bytes, or 66 hex characters.
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;

// Every failure in this file leaves through this exception, carrying the OSStatus a Security
// framework call would return.
[[noreturn]] void fail(OSStatus status)
{
    throw KeychainStatusFailure {status};
}

// Reads a whole file; nothing when it does not exist.
std::optional<std::string> readWholeFile(const std::string& path)
{
    // Only a missing file yields nothing; if access fails for any other reason, control falls
    // through and the open below reports errSecIO.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        return std::nullopt;
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        fail(errSecIO);
    std::ostringstream contents;
    contents << stream.rdbuf();
    if (stream.bad())
        fail(errSecIO);
    return contents.str();
}

void writeWholeFile(const std::string& path, std::string_view text)
{
    // Both the keychain and the faults file are written with mode 0600; any nonzero result becomes
    // errSecIO.
    if (writeThroughTemporary(path, text, 0600) != 0)
        fail(errSecIO);
}

// The text attributes by their names in the file.
struct TextAttribute {
    const char* name;
    // A pointer to member lets one loop read or set each attribute by its name.
    // keychainQueryMatches, attributesObject and decodeKeychainFile all walk this table, while
    // sameKeychainIdentity names its fields by hand.
    std::optional<std::string> KeychainAttributes::*member;
};
constexpr TextAttribute textAttributes[] = {
    {"class", &KeychainAttributes::itemClass},
    {"account", &KeychainAttributes::account},
    {"server", &KeychainAttributes::server},
    {"protocol", &KeychainAttributes::protocol},
    {"authenticationType", &KeychainAttributes::authenticationType},
    {"path", &KeychainAttributes::path},
    {"label", &KeychainAttributes::label},
    {"description", &KeychainAttributes::description},
    {"comment", &KeychainAttributes::comment},
    {"accessible", &KeychainAttributes::accessible},
};

struct FlagAttribute {
    const char* name;
    std::optional<bool> KeychainAttributes::*member;
};
// Kept apart from the text table because the JSON type differs; decoding demands a true JSON
// boolean for these.
constexpr FlagAttribute flagAttributes[] = {
    {"synchronizable", &KeychainAttributes::synchronizable},
    {"invisible", &KeychainAttributes::isInvisible},
};

// An odd length, or any character hexDigitValue rates negative, fails. out is cleared first so
// earlier contents never mix in. "ab01" gives {0xab, 0x01}.
bool decodeHex(std::string_view text, std::vector<std::uint8_t>& out)
{
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (std::size_t index = 0; index < text.size(); index += 2) {
        int high = hexDigitValue(text[index]);
        int low = hexDigitValue(text[index + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// A missing file, or text that is not an array, counts as no faults. Parsing runs with exceptions
// off, so bad JSON yields a discarded value rather than a throw.
json readFaults(const std::string& path)
{
    std::optional<std::string> text = readWholeFile(path);
    if (!text)
        return json::array();
    json faults = json::parse(*text, nullptr, false);
    return faults.is_array() ? faults : json::array();
}

// Serialises the file and the faults between the processes of one virtual Mac.
RecordLock takeLock(const KeychainStoreLocation& location)
{
    ::mkdir(location.keychainDirectory.c_str(), 0700); // present on an initialised virtual Mac
    // The lock file sits beside login.keychain-db, and any failure to take it is reported as
    // errSecNotAvailable. Callers keep the returned lock alive while they touch the keychain or
    // faults files.
    auto taken = RecordLock::onFile(location.filePath() + ".lock", 0600);
    auto* lock = std::get_if<RecordLock>(&taken);
    if (!lock)
        fail(errSecNotAvailable);
    return std::move(*lock);
}

}

// Example: sysroot "/s" and login "u" give the directory "/s/Users/u/Library/Keychains".
KeychainStoreLocation keychainStoreLocation(const std::string& sysroot, const std::string& loginName)
{
    return {sysroot + "/Users/" + loginName + "/Library/Keychains", sysroot + "/private/var/db/macsim/keychain.key",
            sysroot + "/private/var/db/macsim/keychain-faults.json"};
}

std::string_view keychainOperationName(KeychainOperation operation)
{
    switch (operation) {
    case KeychainOperation::Add:
        return "add";
    case KeychainOperation::Update:
        return "update";
    case KeychainOperation::Copy:
        return "copy";
    case KeychainOperation::Delete:
        return "delete";
    }
    // Reached only for a value outside the four enumerators; the empty word matches no fault
    // entry.
    return "";
}

std::optional<KeychainOperation> keychainOperationNamed(std::string_view name)
{
    for (KeychainOperation operation :
         {KeychainOperation::Add, KeychainOperation::Update, KeychainOperation::Copy, KeychainOperation::Delete})
        if (keychainOperationName(operation) == name)
            return operation;
    return std::nullopt;
}

bool keychainQueryMatches(const KeychainAttributes& query, const KeychainAttributes& item)
{
    for (const TextAttribute& attribute : textAttributes) {
        // A text attribute absent from the query matches anything; one that is present must equal
        // the item's, so an item lacking it fails.
        const auto& wanted = query.*attribute.member;
        if (wanted && item.*attribute.member != wanted)
            return false;
    }
    // An item with no invisible flag counts as visible, so a query asking for invisible=false
    // matches it.
    if (query.isInvisible && item.isInvisible.value_or(false) != *query.isInvisible)
        return false;
    // Always compared, with both sides defaulting to false, so a query without synchronizable
    // never returns syncing items.
    return item.synchronizable.value_or(false) == query.synchronizable.value_or(false);
}

bool sameKeychainIdentity(const KeychainAttributes& first, const KeychainAttributes& second)
{
    // An absent attribute of the primary key has its empty default, as on a Mac.
    auto text = [](const std::optional<std::string>& value) { return value.value_or(""); };
    if (text(first.itemClass) != text(second.itemClass) || text(first.account) != text(second.account)
        || first.synchronizable.value_or(false) != second.synchronizable.value_or(false))
        return false;
    // Only internet passwords add server, protocol, authentication type and path to the key. Any
    // other class is identified by class, account and synchronizable alone, so two items of such a
    // class that differ only in label are the same item.
    if (text(first.itemClass) != kSecClassInternetPassword)
        return true;
    return text(first.server) == text(second.server) && text(first.protocol) == text(second.protocol)
        && text(first.authenticationType) == text(second.authenticationType) && text(first.path) == text(second.path);
}

namespace {

// Only attributes that have a value are written, so an absent attribute and an empty one stay
// distinct through a save and a load.
json attributesObject(const KeychainAttributes& attributes)
{
    json entry = json::object();
    for (const TextAttribute& attribute : textAttributes)
        if (const auto& value = attributes.*attribute.member)
            entry[attribute.name] = *value;
    for (const FlagAttribute& attribute : flagAttributes)
        if (const auto& value = attributes.*attribute.member)
            entry[attribute.name] = *value;
    return entry;
}

}

std::string encodeKeychainFile(const std::vector<StoredKeychainItem>& items)
{
    json list = json::array();
    for (const StoredKeychainItem& item : items) {
        json entry = attributesObject(item.attributes);
        // Attached here rather than in attributesObject so that the listing below reuses that
        // helper without exposing sealed values.
        entry["sealedValue"] = item.sealedValue;
        list.push_back(std::move(entry));
    }
    return json {{"format", fileFormat}, {"items", list}}.dump(2) + "\n";
}

std::string encodeKeychainListing(const std::vector<StoredKeychainItem>& items)
{
    json list = json::array();
    for (const StoredKeychainItem& item : items)
        list.push_back(attributesObject(item.attributes));
    return list.dump(2);
}

std::vector<StoredKeychainItem> decodeKeychainFile(std::string_view text)
{
    // Size (16 MiB) and nesting depth (8) are bounded before parsing, so an oversized or deeply
    // nested file fails as errSecInvalidKeychain without being parsed.
    if (text.size() > 16 * 1024 * 1024 || jsonNestsDeeperThan(text, 8))
        fail(errSecInvalidKeychain);
    json file = json::parse(text, nullptr, false);
    if (!file.is_object() || file.value("format", json()) != fileFormat || !file.contains("items")
        || !file["items"].is_array())
        fail(errSecInvalidKeychain);
    std::vector<StoredKeychainItem> items;
    // Keys outside the two tables are ignored. A known key of the wrong JSON type, a missing
    // class, or a missing or non-string sealedValue rejects the whole file rather than skipping
    // the item.
    for (const json& entry : file["items"]) {
        if (!entry.is_object())
            fail(errSecInvalidKeychain);
        StoredKeychainItem item;
        for (const TextAttribute& attribute : textAttributes) {
            if (!entry.contains(attribute.name))
                continue;
            if (!entry[attribute.name].is_string())
                fail(errSecInvalidKeychain);
            item.attributes.*attribute.member = entry[attribute.name].get<std::string>();
        }
        for (const FlagAttribute& attribute : flagAttributes) {
            if (!entry.contains(attribute.name))
                continue;
            if (!entry[attribute.name].is_boolean())
                fail(errSecInvalidKeychain);
            item.attributes.*attribute.member = entry[attribute.name].get<bool>();
        }
        if (!item.attributes.itemClass || !entry.contains("sealedValue") || !entry["sealedValue"].is_string())
            fail(errSecInvalidKeychain);
        item.sealedValue = entry["sealedValue"].get<std::string>();
        items.push_back(std::move(item));
    }
    return items;
}

// m_lock is built from the parameter before the body runs, so the decode below already happens
// under the lock; with no file the item list starts empty.
KeychainFile::KeychainFile(const KeychainStoreLocation& location) : m_location(location), m_lock(takeLock(location))
{
    if (std::optional<std::string> text = readWholeFile(m_location.filePath()))
        m_items = decodeKeychainFile(*text);
}

void KeychainFile::save()
{
    // Rewrites every item from memory; edits to items() are lost unless this is called before the
    // object is destroyed.
    writeWholeFile(m_location.filePath(), encodeKeychainFile(m_items));
}

const SecretBytes& KeychainFile::macKey()
{
    // Cached after the first call, so one KeychainFile reads or creates the key file at most once.
    if (m_key)
        return *m_key;
    // Made once per virtual Mac, on first use, under the keychain's lock.
    SecretBytes key(keySize);
    FileDescriptor descriptor(::open(m_location.macKeyPath.c_str(), O_RDONLY | O_CLOEXEC));
    // Only a missing file leads to a new key. Any other open error fails instead of replacing a
    // key that existing sealed values depend on.
    if (!descriptor.isOpen() && errno == ENOENT) {
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
            fail(errSecNotAvailable);
        if (writeThroughTemporary(m_location.macKeyPath, key.bytes(), 0600, Placement::KeepExisting) != 0)
            fail(errSecNotAvailable);
        m_key = std::move(key);
        return *m_key;
    }
    if (!descriptor.isOpen())
        fail(errSecNotAvailable);
    ssize_t count = ::read(descriptor.get(), key.data(), key.size());
    // A read of fewer than 32 bytes fails; bytes beyond the first 32 are never read.
    if (count != static_cast<ssize_t>(keySize))
        fail(errSecNotAvailable);
    m_key = std::move(key);
    return *m_key;
}

std::string KeychainFile::seal(const SecretBytes& value)
{
    const SecretBytes& key = macKey();
    // A single buffer holds nonce, ciphertext and tag. Because each call draws a fresh random
    // nonce, sealing the same value twice gives different text.
    std::vector<std::uint8_t> out(nonceSize + value.size() + tagSize);
    if (RAND_bytes(out.data(), static_cast<int>(nonceSize)) != 1)
        fail(errSecNotAvailable);
    Cipher context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The AAD (null output buffer) is fed before the plaintext. The tag is fetched after Final and
    // written into the bytes that follow the ciphertext.
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1
        || EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(valueContext.data()),
                             static_cast<int>(valueContext.size()))
            != 1
        || EVP_EncryptUpdate(context.get(), out.data() + nonceSize, &length, value.data(),
                             static_cast<int>(value.size()))
            != 1
        || EVP_EncryptFinal_ex(context.get(), out.data() + nonceSize + length, &finalLength) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                               out.data() + nonceSize + value.size())
            != 1)
        fail(errSecNotAvailable);
    return hexString(out);
}

SecretBytes KeychainFile::open(const std::string& sealed)
{
    std::vector<std::uint8_t> in;
    // Fewer than 28 bytes (56 hex characters) cannot hold a nonce and a tag; an empty value seals
    // to exactly 28.
    if (!decodeHex(sealed, in) || in.size() < nonceSize + tagSize)
        fail(errSecDecode);
    const SecretBytes& key = macKey();
    std::size_t size = in.size() - nonceSize - tagSize;
    SecretBytes value(size);
    Cipher context(EVP_CIPHER_CTX_new());
    int length = 0;
    int finalLength = 0;
    // The expected tag is set before DecryptFinal, which is where GCM verifies it; on a mismatch
    // the partly filled value is dropped with the exception.
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), in.data()) != 1
        || EVP_DecryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(valueContext.data()),
                             static_cast<int>(valueContext.size()))
            != 1
        || EVP_DecryptUpdate(context.get(), value.data(), &length, in.data() + nonceSize, static_cast<int>(size)) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                               in.data() + nonceSize + size)
            != 1
        || EVP_DecryptFinal_ex(context.get(), value.data() + length, &finalLength) != 1)
        fail(errSecDecode); // another Mac's key, or a damaged value
    return value;
}

// Runs under the lock the constructor took, so reading, erasing and rewriting the faults file
// cannot interleave with addKeychainFault in another process.
std::optional<OSStatus> KeychainFile::takeFault(KeychainOperation operation)
{
    json faults = readFaults(m_location.faultsPath);
    for (auto entry = faults.begin(); entry != faults.end(); ++entry) {
        // Entries that are not objects, that name another operation, or that lack an integer
        // status are skipped but kept in the file.
        if (!entry->is_object() || entry->value("operation", "") != keychainOperationName(operation)
            || !(*entry)["status"].is_number_integer())
            continue;
        OSStatus status = (*entry)["status"].get<OSStatus>();
        // Only the first matching entry is removed, and the file is rewritten at once, so each
        // queued fault fires once.
        faults.erase(entry);
        writeWholeFile(m_location.faultsPath, faults.dump() + "\n");
        return status;
    }
    return std::nullopt;
}

void addKeychainFault(const KeychainStoreLocation& location, KeychainOperation operation, OSStatus status)
{
    RecordLock lock = takeLock(location);
    json faults = readFaults(location.faultsPath);
    // Appended at the end; since takeFault takes the first match, faults for one operation fire in
    // the order they were added.
    faults.push_back({{"operation", keychainOperationName(operation)}, {"status", status}});
    writeWholeFile(location.faultsPath, faults.dump() + "\n");
}

void clearKeychainFaults(const KeychainStoreLocation& location)
{
    // Taken so that the removal cannot race a takeFault in progress; afterwards readFaults sees an
    // empty queue.
    RecordLock lock = takeLock(location);
    ::unlink(location.faultsPath.c_str());
}

}
