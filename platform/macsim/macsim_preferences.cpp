/*
 * Keeps preferences as one property-list file per domain under a directory, with sets and removals
 * held in memory until synchronize writes them. copyValue looks at pending removals first, then
 * staged values, then the file. synchronize locks the directory, reads the file again, applies
 * staged values and removals to it, and replaces it through a temporary file. Files may be binary
 * or XML. Strings and dictionaries become PreferenceValues, while every other kind, arrays
 * included, is carried as XML text and parsed back when encoding.
 */
#include "platform/macsim/macsim_preferences.h"

#include "platform/macsim/binary_property_list.h"

#include "common/property_list_guard.h"
#include "common/property_list_walk.h"
#include "common/errors.h"
#include "platform/posix/atomic_write.h"
#include "platform/posix/file_descriptor.h"
#include "platform/posix/record_lock.h"

#include <plist/plist.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace ferrolatch {

namespace {

// Deeper nesting than any real preference is refused rather than risking the
// stack on a hostile file.
constexpr int deepestNesting = 64;

constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";

// Parses XML this adapter wrote itself (a carried value).
plist_t parse(std::string_view bytes)
{
    // libplist takes a 32-bit length, so empty input or input too long for it yields nullptr.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    plist_t node = nullptr;
    // The result code is not checked. node stays nullptr when parsing fails, which toNode treats
    // as unreadable.
    plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    return node;
}

std::string toXML(plist_t node)
{
    std::string text = propertyListXML(node);
    if (text.empty())
        throw unreadablePropertyList();
    return text;
}

// Strings and dictionaries are read as such; anything else, arrays included,
// is carried in its XML form.
struct PreferenceReader {
    using Value = PreferenceValue;
    using Dictionary = PreferenceValue::Dictionary;
    // With this false, an array reaches leaf whole and is kept as XML instead of being walked.
    static constexpr bool walksArrays = false;

    Value string(std::string text) { return PreferenceValue(std::move(text)); }
    Value dictionary(Dictionary entries) { return PreferenceValue(std::move(entries)); }
    Value leaf(plist_t node)
    {
        // The copy is serialized on its own and freed when copy leaves scope, leaving the walked
        // tree as it was.
        OwnedPropertyList copy(plist_copy(node));
        return PreferenceValue(PreferenceValue::Other {toXML(copy.get())});
    }
};

PreferenceValue::Dictionary toDictionary(plist_t node)
{
    PreferenceReader reader;
    PreferenceValue value = walkPropertyList(node, reader, deepestNesting);
    const PreferenceValue::Dictionary* dictionary = value.dictionary();
    return dictionary ? *dictionary : PreferenceValue::Dictionary {};
}

plist_t toNode(const PreferenceValue& value, int depth);

plist_t toDictionaryNode(const PreferenceValue::Dictionary& dictionary, int depth)
{
    // The domain root is depth 0, so dictionaries nested up to 64 levels below it encode and a
    // 65th level throws.
    if (depth > deepestNesting)
        throw unreadablePropertyList();
    // OwnedPropertyList frees the half-built dictionary if a nested toNode throws; release hands
    // the finished one to the caller.
    OwnedPropertyList node(plist_new_dict());
    for (const auto& [key, item] : dictionary)
        plist_dict_set_item(node.get(), key.c_str(), toNode(item, depth + 1));
    return node.release();
}

plist_t toNode(const PreferenceValue& value, int depth)
{
    if (const std::string* text = value.string())
        return plist_new_string(text->c_str());
    if (const PreferenceValue::Dictionary* dictionary = value.dictionary())
        return toDictionaryNode(*dictionary, depth);
    const PreferenceValue::Other* other = value.other();
    // An Other value is rebuilt from its XML. A value holding none of the three kinds, or XML that
    // does not parse, throws.
    plist_t carried = other ? parse(other->encoded) : nullptr;
    if (!carried)
        throw unreadablePropertyList();
    return carried;
}

struct FileBytes {
    std::optional<std::string> bytes;
    int error = 0; // errno when bytes is empty
};

FileBytes readWholeFile(const std::string& path)
{
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.isOpen())
        return {std::nullopt, errno};
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t count = read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return {std::nullopt, errno};
        // End of file returns what was read. An empty file gives an empty string, not nullopt,
        // which synchronize tells apart from a missing file.
        if (count == 0)
            return {std::move(bytes), 0};
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// A domain names one file; anything that could reach elsewhere is refused.
bool isPlainDomain(std::string_view domain)
{
    // Refusing "/", "." and ".." keeps domainFile directly inside the directory. A NUL would cut
    // the path short once it is passed through c_str.
    return !domain.empty() && domain != "." && domain != ".." && domain.find('/') == std::string_view::npos
        && domain.find('\0') == std::string_view::npos;
}

}

std::optional<PreferenceValue::Dictionary> decodePreferenceDomain(std::string_view bytes)
{
    try {
        if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        OwnedPropertyList root;
        if (bytes.starts_with("bplist")) {
            // The form macOS itself writes; read by our own bounded reader,
            // never by libplist's.
            root.reset(parseBinaryPropertyList(bytes, deepestNesting));
        } else {
            // A byte-order mark is allowed before XML, as a Mac's parser allows it.
            if (bytes.starts_with(utf8ByteOrderMark))
                bytes.remove_prefix(utf8ByteOrderMark.size());
            // The XML, including its nesting against deepestNesting, is checked before libplist
            // parses it.
            if (!isSafePropertyListXML(bytes, deepestNesting))
                return std::nullopt;
            plist_t parsed = nullptr;
            plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
            root.reset(parsed);
        }
        // A file whose root is an array, a string or anything but a dictionary counts as
        // undecodable.
        if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
            return std::nullopt;
        return toDictionary(root.get());
    } catch (const PlatformError&) {
        return std::nullopt;
    }
}

// Always writes XML, even when the file it replaces was binary; encoding failures propagate to the
// caller.
std::string encodePreferenceDomain(const PreferenceValue::Dictionary& domain)
{
    OwnedPropertyList root(toDictionaryNode(domain, 0));
    return toXML(root.get());
}

MacsimPreferences::MacsimPreferences(std::string preferencesDirectory) : m_directory(std::move(preferencesDirectory)) {}

std::string MacsimPreferences::domainFile(std::string_view domain) const
{
    return m_directory + "/" + std::string(domain) + ".plist";
}

std::optional<PreferenceValue> MacsimPreferences::copyValue(std::string_view key, std::string_view domain)
{
    if (!isPlainDomain(domain))
        return std::nullopt;
    // Because the lookup order is pending removal, then staged value, then file, a removed key
    // stays hidden even while the file still holds it.
    if (auto removed = m_removed.find(domain); removed != m_removed.end() && removed->second.contains(key))
        return std::nullopt;
    if (auto staged = m_staged.find(domain); staged != m_staged.end())
        if (auto value = staged->second.find(key); value != staged->second.end())
            return value->second;
    // The file is read and decoded on every call. A read or decode failure looks the same as an
    // absent key.
    FileBytes file = readWholeFile(domainFile(domain));
    if (!file.bytes)
        return std::nullopt;
    std::optional<PreferenceValue::Dictionary> stored = decodePreferenceDomain(*file.bytes);
    if (!stored)
        return std::nullopt;
    auto value = stored->find(key);
    if (value == stored->end())
        return std::nullopt;
    return value->second;
}

void MacsimPreferences::setValue(std::string_view key, const PreferenceValue& value, std::string_view domain)
{
    auto staged = m_staged.find(domain);
    if (staged == m_staged.end())
        staged = m_staged.emplace(std::string(domain), PreferenceValue::Dictionary {}).first;
    staged->second.insert_or_assign(std::string(key), value);
    // Setting a key cancels an earlier pending removal of it, so a remove followed by a set stores
    // the value.
    if (auto removed = m_removed.find(domain); removed != m_removed.end())
        if (auto entry = removed->second.find(key); entry != removed->second.end())
            removed->second.erase(entry);
}

void MacsimPreferences::removeValue(std::string_view key, std::string_view domain)
{
    // Removing drops any staged value and records the key, so at synchronize the key is also
    // deleted from what the file holds.
    if (auto staged = m_staged.find(domain); staged != m_staged.end())
        if (auto value = staged->second.find(key); value != staged->second.end())
            staged->second.erase(value);
    auto removed = m_removed.find(domain);
    if (removed == m_removed.end())
        removed = m_removed.emplace(std::string(domain), std::set<std::string, std::less<>> {}).first;
    removed->second.insert(std::string(key));
}

bool MacsimPreferences::synchronize(std::string_view domain)
{
    if (!isPlainDomain(domain))
        return false;
    auto staged = m_staged.find(domain);
    auto removed = m_removed.find(domain);
    // With nothing pending for the domain, this succeeds without taking the lock or touching the
    // disk.
    if (staged == m_staged.end() && removed == m_removed.end())
        return true;

    std::error_code ignored;
    // Errors are ignored here; a folder that is still missing makes the lock or the write fail
    // instead.
    std::filesystem::create_directories(m_directory, ignored);
    // Writers of the same directory (the agent, a set-up child, the tools)
    // take turns, so none of them loses another's keys.
    auto lock = RecordLock::onDirectory(m_directory);
    if (std::holds_alternative<RecordLock::Failure>(lock))
        return false;

    std::string path = domainFile(domain);
    PreferenceValue::Dictionary merged;
    // The file is read again under the lock, so keys that other writers added since are merged
    // rather than lost.
    FileBytes file = readWholeFile(path);
    // An empty file and a missing one (ENOENT) both start from an empty dictionary; any other read
    // error aborts.
    if (file.bytes && !file.bytes->empty()) {
        // What cannot be read is never replaced: it may hold other volumes'
        // markers and the user's own settings. The caller reports the failure.
        std::optional<PreferenceValue::Dictionary> stored = decodePreferenceDomain(*file.bytes);
        if (!stored)
            return false;
        merged = std::move(*stored);
    } else if (!file.bytes && file.error != ENOENT) {
        // Never overwrite what could not be read.
        return false;
    }
    if (staged != m_staged.end())
        for (const auto& [key, value] : staged->second)
            merged.insert_or_assign(key, value);
    // Removals are applied after staged values. setValue and removeValue keep the two disjoint for
    // any one key.
    if (removed != m_removed.end())
        for (const std::string& key : removed->second)
            if (auto entry = merged.find(key); entry != merged.end())
                merged.erase(entry);

    std::string encoded;
    try {
        encoded = encodePreferenceDomain(merged);
    } catch (const PlatformError&) {
        return false;
    }
    if (writeThroughTemporary(path, encoded, 0600) != 0)
        return false;
    // Pending changes are dropped only after a successful write, so a failed synchronize can be
    // retried with them intact.
    if (staged != m_staged.end())
        m_staged.erase(staged);
    if (removed != m_removed.end())
        m_removed.erase(removed);
    return true;
}

}
