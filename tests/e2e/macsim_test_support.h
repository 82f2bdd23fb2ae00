/*
 * Helpers that run the virtual Mac's tools and control program and turn what they print into
 * values a test can check. Any result a helper cannot use throws std::runtime_error, with the
 * status and stderr in the message where there are any. Plist readers stack: a tool's stdout is
 * checked and parsed first, and typed values are then pulled from it by key. The state and audit
 * readers parse the control program's JSON. The file helpers write, flag and snapshot trees on the
 * host file system, keeping the emulated file flags in an extended attribute.
 */
#pragma once

// Helpers shared by the virtual Mac's own end-to-end tests.
#include "macsim/plist_out.h"
#include "platform/macsim/emulated_file_flags.h"
#include "tests/e2e/e2e_harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace macsim::testing {

using ferrolatch::e2e::RunResult;
using ferrolatch::e2e::VirtualMac;

// Tool paths under the virtual Mac's root, as VirtualMac::tool expects them.
inline const std::string diskutil = "/usr/sbin/diskutil";
inline const std::string hdiutil = "/usr/bin/hdiutil";

// Gives the text each helper's exception carries, for example "status 3, stderr: Could not find
// disk: disk4".
inline std::string describe(const RunResult& result)
{
    return "status " + std::to_string(result.status) + ", stderr: " + result.err;
}

// A failed run throws before any parsing, so a tool's error is never read as an empty property
// list.
inline Plist plistOf(const RunResult& result)
{
    if (result.status != 0)
        throw std::runtime_error("tool failed: " + describe(result));
    auto parsed = parsePlist(result.out);
    if (!parsed)
        throw std::runtime_error("not a property list: " + result.out);
    return *parsed;
}

// Runs diskutil info -plist on a device identifier and returns the parsed dictionary; throws if
// diskutil fails or prints something that is not a plist.
inline Plist info(const VirtualMac& mac, const std::string& target)
{
    return plistOf(mac.tool(diskutil, {"info", "-plist", target}));
}

// text, flag, integer and array share one shape: look the key up and throw, naming the key, when
// it is absent or holds another type. Both cases give the same message.
inline std::string text(const Plist& dictionary, const std::string& key)
{
    const std::string* value = asString(child(dictionary, key));
    if (!value)
        throw std::runtime_error("no string " + key);
    return *value;
}

inline bool flag(const Plist& dictionary, const std::string& key)
{
    const bool* value = asBool(child(dictionary, key));
    if (!value)
        throw std::runtime_error("no boolean " + key);
    return *value;
}

inline std::uint64_t integer(const Plist& dictionary, const std::string& key)
{
    const std::uint64_t* value = asInteger(child(dictionary, key));
    if (!value)
        throw std::runtime_error("no integer " + key);
    return *value;
}

// Returns a reference into dictionary, so the result must not outlive the Plist passed in.
inline const Plist::Array& array(const Plist& dictionary, const std::string& key)
{
    const Plist::Array* value = asArray(child(dictionary, key));
    if (!value)
        throw std::runtime_error("no array " + key);
    return *value;
}

// Accepts only upper-case hex in 8-4-4-4-12 groups, so a lower-case UUID fails. The static regex
// is built once, on the first call.
inline bool isCanonicalUUID(const std::string& uuid)
{
    static const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    return std::regex_match(uuid, form);
}

// Each call runs the control program again, so two calls can see different machines.
inline nlohmann::json state(const VirtualMac& mac)
{
    return nlohmann::json::parse(mac.macsimOrThrow({"state"}));
}

// Matches on the device field, for example disk5s2, and not on the volume's name. Throws when no
// volume has that device.
inline nlohmann::json volumeNamed(const VirtualMac& mac, const std::string& device)
{
    nlohmann::json machine = state(mac);
    for (const auto& volume : machine["volumes"]) {
        if (volume["device"] == device)
            return volume;
    }
    throw std::runtime_error("no volume " + device);
}

// Each output line is its own JSON object, parsed on its own. A malformed line throws from
// nlohmann::json::parse.
inline std::vector<nlohmann::json> auditLines(const VirtualMac& mac)
{
    std::vector<nlohmann::json> lines;
    std::istringstream stream(mac.macsimOrThrow({"audit"}));
    for (std::string line; std::getline(stream, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// A USB disk erased the way drive set-up erases it: disk4 with container disk5
// and the FERROLATCH volume mounted.
inline void eraseFixtureDisk(const VirtualMac& mac, const std::string& name = "FERROLATCH")
{
    // The new identifier is printed with a trailing line feed; pop_back drops it so that "/dev/" +
    // disk reads /dev/disk4.
    std::string disk = mac.macsimOrThrow({"disk", "add", "--media", "Ferrolatch fixture", "--size", "256m", "--bus", "USB"});
    disk.pop_back();
    RunResult erased = mac.tool(diskutil, {"eraseDisk", "APFS", name, "GPT", "/dev/" + disk});
    if (erased.status != 0)
        throw std::runtime_error("eraseDisk failed: " + describe(erased));
}

// Returns the RunResult instead of throwing, so tests can check refusals. The password reaches
// diskutil only on standard input, followed by a line feed.
inline RunResult addEncryptedVolume(const VirtualMac& mac, const std::string& container, const std::string& name,
    const std::string& password)
{
    std::string input = password + "\n";
    return mac.tool(diskutil,
        {"apfs", "addVolume", container, "APFS", name, "-stdinpassphrase", "-passphraseHint",
            "Ferrolatch passkey or recovery password"},
        &input);
}

// Even an empty password sends one line feed, so the call still counts as having standard input.
inline RunResult unlock(const VirtualMac& mac, const std::string& device, const std::string& password)
{
    std::string input = password + "\n";
    return mac.tool(diskutil, {"apfs", "unlockVolume", device, "-stdinpassphrase"}, &input);
}

// The inner scope closes the stream, writing out the contents, before chmod sets the final mode.
// chmod's result is not checked.
inline void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644)
{
    {
        std::ofstream stream(path, std::ios::binary | std::ios::trunc);
        stream << contents;
    }
    ::chmod(path.c_str(), mode);
}

// Like chflags on a read-only file: the attribute that carries the flags can
// only be set while the owner may write, so write access is lent for it.
inline void setEmulatedFlags(const std::string& path, const std::string& value)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        throw std::runtime_error("cannot stat " + path);
    // Keeps only the permission and special bits: a read-only file's 0100444 becomes 0444.
    mode_t mode = info.st_mode & 07777;
    // lent is true only when the owner had no write bit and chmod succeeded, so the mode is put
    // back only if it was changed. If chmod fails, lsetxattr is still tried and its failure
    // throws.
    bool lent = !(mode & S_IWUSR) && ::chmod(path.c_str(), mode | S_IWUSR) == 0;
    int result = ::lsetxattr(path.c_str(), ferrolatch::emulated::fileFlagsAttribute, value.data(), value.size(), 0);
    if (lent)
        ::chmod(path.c_str(), mode);
    if (result != 0)
        throw std::runtime_error("cannot set flags on " + path);
}

// Uses lstat, so a dangling symbolic link still counts as existing.
inline bool exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Everything about a tree that a volume must keep: types, modes, contents,
// link targets and the emulated flags.
inline std::map<std::string, std::string> snapshot(const std::string& root, const std::string& relative = "")
{
    // Keys are paths relative to root, with the empty string for root itself, so snapshots of two
    // different roots compare equal when the trees match.
    std::map<std::string, std::string> entries;
    std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        throw std::runtime_error("cannot stat " + path);
    // The mode is written in decimal, so 0644 shows up as "mode 420".
    std::string description = "mode " + std::to_string(info.st_mode & 07777);
    // Reads at most 31 bytes of the flags attribute. A missing attribute (-1) and an empty one (0)
    // add nothing and so describe alike.
    char flags[32] = {};
    ssize_t length = ::lgetxattr(path.c_str(), ferrolatch::emulated::fileFlagsAttribute, flags, sizeof flags - 1);
    if (length > 0)
        description += " flags " + std::string(flags, static_cast<std::size_t>(length));
    // Directories recurse into each entry. Because std::map sorts its keys, the result does not
    // depend on the order readdir returns.
    if (S_ISDIR(info.st_mode)) {
        entries[relative] = "dir " + description;
        DIR* directory = ::opendir(path.c_str());
        while (dirent* entry = ::readdir(directory)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            auto below = snapshot(root, relative.empty() ? name : relative + "/" + name);
            entries.insert(below.begin(), below.end());
        }
        ::closedir(directory);
    } else if (S_ISLNK(info.st_mode)) {
        // A link records only its target, not its mode or flags.
        char target[4096] = {};
        ssize_t size = ::readlink(path.c_str(), target, sizeof target - 1);
        entries[relative] = "link " + std::string(target, static_cast<std::size_t>(size));
    } else {
        // A regular file records its mode, its flags and its whole contents, so any change in data
        // shows up.
        entries[relative] = "file " + description + " " + ferrolatch::e2e::readTextFile(path);
    }
    return entries;
}

}
