/*
 * Wraps a host Files object so that a Linux process follows a virtual Mac's file rules. The
 * user-immutable flag, kept in an extended attribute, blocks writes, removals, mode changes and
 * new directory entries, much as a Mac kernel refuses them. Each guarded method checks flags
 * before delegating to the host, and successful writes and removals are then passed to
 * killIfWriteFaulted. Free space for paths under the sysroot's Volumes folder is computed from the
 * virtual Mac's JSON state file and the bytes its volumes actually hold.
 */
#include "platform/macsim/macsim_files.h"

#include "common/errors.h"
#include "common/path_text.h"
#include "platform/macsim/emulated_file_flags.h"
#include "platform/macsim/virtual_mac_location.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace ferrolatch {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// True for the directory itself or any path below it. "/s/VolumesX" is not inside "/s/Volumes"
// because the next character must be '/', and an empty directory contains nothing.
bool inside(const std::string& path, const std::string& directory)
{
    return !directory.empty()
        && (path == directory || (path.starts_with(directory) && path[directory.size()] == '/'));
}

// Bytes held by the regular files and links below a folder; links are not followed.
std::uint64_t bytesHeld(const std::string& directory)
{
    std::uint64_t total = 0;
    std::error_code error;
    fs::recursive_directory_iterator walk(directory, fs::directory_options::skip_permission_denied, error);
    // An iteration error ends the walk with the total so far, and a file whose size cannot be read
    // is skipped. Only entries whose own status, with links not followed, is a regular file add
    // their size.
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        std::error_code ignored;
        fs::file_status status = walk->symlink_status(ignored);
        if (fs::is_regular_file(status)) {
            std::uintmax_t size = walk->file_size(ignored);
            if (!ignored)
                total += size;
        }
    }
    return total;
}

// "disk4s2" -> {4, 2}; a whole disk "disk5" -> {5, 0}.
std::optional<std::pair<int, int>> parseStore(std::string_view store)
{
    if (!store.starts_with("disk"))
        return std::nullopt;
    store.remove_prefix(4);
    int disk = 0;
    // "disk4x" fails on the 'x', and "disk4s" fails because no slice digits follow. "disk4s0"
    // parses as {4, 0}, the same as the whole disk.
    auto [end, failure] = std::from_chars(store.data(), store.data() + store.size(), disk);
    if (failure != std::errc() || end == store.data())
        return std::nullopt;
    std::string_view rest(end, static_cast<std::size_t>(store.data() + store.size() - end));
    if (rest.empty())
        return std::pair {disk, 0};
    int slice = 0;
    if (rest.front() != 's')
        return std::nullopt;
    auto [sliceEnd, sliceFailure] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), slice);
    if (sliceFailure != std::errc() || sliceEnd != rest.data() + rest.size())
        return std::nullopt;
    return std::pair {disk, slice};
}

std::optional<std::uint64_t> storeSize(const json& state, std::string_view store)
{
    std::optional<std::pair<int, int>> name = parseStore(store);
    if (!name)
        return std::nullopt;
    // Missing keys or wrong types throw json exceptions, which freeSpace turns into a
    // PlatformError. A store naming no known disk or slice gives nullopt.
    for (const json& disk : state.at("disks")) {
        if (disk.at("number").get<int>() != name->first)
            continue;
        if (name->second == 0)
            return disk.at("size").get<std::uint64_t>();
        for (const json& partition : disk.at("partitions"))
            if (partition.at("slice").get<int>() == name->second)
                return partition.at("size").get<std::uint64_t>();
    }
    return std::nullopt;
}

constexpr std::uint32_t immutableFlag = static_cast<std::uint32_t>(FileFlag::UserImmutable);

using emulated::readFileFlags;
using emulated::writeFileFlags;

[[noreturn]] void fail(int number, const std::string& operation)
{
    throw PlatformError::fromErrno(number, operation);
}

bool isImmutable(const std::string& path)
{
    // Links are followed, so a link to an immutable file counts as immutable.
    return (readFileFlags(path, true) & immutableFlag) != 0;
}

// The Mac's kernel refuses these on a user-immutable file; so do we.
void refuseIfImmutable(const std::string& path, const char* operation, const std::string& named)
{
    struct stat info {};
    // A path that does not stat passes unchecked and is left for the host call to handle.
    if (stat(path.c_str(), &info) == 0 && isImmutable(path))
        fail(EPERM, std::string(operation) + " " + named);
}

void refuseIfImmutable(const std::string& path, const char* operation)
{
    refuseIfImmutable(path, operation, path);
}

// Nor may an immutable directory gain, lose or swap an entry.
void refuseIfDirectoryImmutable(const std::string& path, const char* operation)
{
    refuseIfImmutable(parentDirectory(path), operation, path);
}

// Each directory of the path that is missing would be a new entry of its parent.
void refuseNewDirectories(const std::string& path)
{
    std::size_t position = 0;
    while (position != std::string::npos) {
        // Checks each prefix ending before a '/', then the full path. For "/a/b/c" with only "/a"
        // present, the parents "/a" and "/a/b" are checked. An lstat error other than ENOENT is
        // not treated as a new directory.
        position = path.find('/', position + 1);
        std::string prefix = path.substr(0, position);
        if (prefix.empty())
            continue;
        struct stat existing {};
        if (lstat(prefix.c_str(), &existing) != 0 && errno == ENOENT)
            refuseIfImmutable(parentDirectory(prefix), "could not create directory", path);
    }
}

std::uint32_t existingFlags(const std::string& path)
{
    struct stat info {};
    // A failed stat reports its own errno before any flags are read.
    if (stat(path.c_str(), &info) != 0) {
        int number = errno;
        fail(number, "could not set flags of " + path);
    }
    return readFileFlags(path, true);
}

}

MacsimFiles::MacsimFiles(Files& host, const std::string& sysroot) : m_host(host)
{
    // Mount points are recorded canonical; so must the root be they are compared with.
    std::error_code error;
    // An empty sysroot stays empty, so every freeSpace call goes to the host; if canonicalising
    // fails, the text is kept as given.
    if (!sysroot.empty())
        m_sysroot = fs::weakly_canonical(sysroot, error).string();
    if (error)
        m_sysroot = sysroot;
}

std::optional<std::uint64_t> MacsimFiles::freeSpace(const std::string& path)
{
    // Falls back to the host for paths outside the sysroot's Volumes folder, or when no virtual
    // Mac state exists.
    if (m_sysroot.empty() || !inside(path, m_sysroot + "/Volumes") || !m_host.exists(virtual_mac::stateFile(m_sysroot)))
        return m_host.freeSpace(path);

    // The state file is replaced by rename, so reading it whole needs no lock.
    json state;
    try {
        state = json::parse(m_host.readFile(virtual_mac::stateFile(m_sysroot)));
        for (const json& container : state.at("containers")) {
            for (const json& volume : container.at("volumes")) {
                if (!volume.at("mounted").get<bool>() || !inside(path, volume.at("mountPoint").get<std::string>()))
                    continue;
                // A volume with a recorded freeSpace reports exactly that figure.
                if (volume.contains("freeSpace"))
                    return volume.at("freeSpace").get<std::uint64_t>();
                std::optional<std::uint64_t> size = storeSize(state, container.at("store").get<std::string>());
                if (!size)
                    return std::nullopt;
                // APFS volumes share their container's space.
                std::uint64_t used = 0;
                // System volumes are skipped, and unmounted ones are measured in their storage
                // folder named by UUID. Example: a 1000-byte store with volumes holding 300 bytes
                // gives 700; with 1200 bytes held it gives 0 rather than a wrapped value.
                for (const json& member : container.at("volumes")) {
                    if (member.at("system").get<bool>())
                        continue;
                    used += member.at("mounted").get<bool>()
                        ? bytesHeld(member.at("mountPoint").get<std::string>())
                        : bytesHeld(m_sysroot + "/private/var/db/macsim/volumes/" + member.at("uuid").get<std::string>());
                }
                return used < *size ? *size - used : 0;
            }
        }
    } catch (const json::exception& error) {
        throw PlatformError(posixErrorDomain, EIO, "could not read the free space of " + path + ": " + error.what());
    }
    // No mounted volume contains the path, so the host answers.
    return m_host.freeSpace(path);
}

std::optional<FileAttributes> MacsimFiles::attributes(const std::string& path)
{
    std::optional<FileAttributes> attributes = m_host.attributes(path);
    // This variant describes a link itself, so its flags are read without following links; the
    // variant below reads the target's flags.
    if (attributes)
        attributes->flags = readFileFlags(path, false);
    return attributes;
}

std::optional<FileAttributes> MacsimFiles::attributesFollowingLinks(const std::string& path)
{
    std::optional<FileAttributes> attributes = m_host.attributesFollowingLinks(path);
    if (attributes)
        attributes->flags = readFileFlags(path, true);
    return attributes;
}

bool MacsimFiles::isWritable(const std::string& path)
{
    return m_host.isWritable(path) && !isImmutable(path);
}

void MacsimFiles::writeFileAtomically(const std::string& path, const std::string& bytes)
{
    // Replacing a file needs both the file's own flag and its directory's flag to be clear.
    refuseIfImmutable(path, "could not write");
    refuseIfDirectoryImmutable(path, "could not write");
    m_host.writeFileAtomically(path, bytes);
    killIfWriteFaulted(m_sysroot, path);
}

void MacsimFiles::writeNewFileAtomically(const std::string& path, const std::string& bytes)
{
    // Only the directory gains an entry here, so only its flag matters.
    refuseIfDirectoryImmutable(path, "could not write");
    m_host.writeNewFileAtomically(path, bytes);
    killIfWriteFaulted(m_sysroot, path);
}

void MacsimFiles::removeFile(const std::string& path)
{
    refuseIfImmutable(path, "could not remove");
    refuseIfDirectoryImmutable(path, "could not remove");
    m_host.removeFile(path);
    killIfWriteFaulted(m_sysroot, path);
}

void MacsimFiles::createDirectory(const std::string& path, std::uint32_t mode)
{
    refuseNewDirectories(path);
    m_host.createDirectory(path, mode);
}

void MacsimFiles::createDirectoryWithDefaultMode(const std::string& path)
{
    refuseNewDirectories(path);
    m_host.createDirectoryWithDefaultMode(path);
}

void MacsimFiles::createNewDirectory(const std::string& path, std::uint32_t mode)
{
    // Only the immediate parent is checked, since the path itself is expected to be new.
    refuseIfImmutable(parentDirectory(path), "could not create directory", path);
    m_host.createNewDirectory(path, mode);
}

void MacsimFiles::setMode(const std::string& path, std::uint32_t mode)
{
    refuseIfImmutable(path, "could not change mode of");
    m_host.setMode(path, mode);
}

// The Mac lets a file's owner change its flags whatever the file's mode.
void MacsimFiles::setFlags(const std::string& path, std::uint32_t flags)
{
    // Not guarded by immutability, so the immutable flag itself can still be cleared. Example:
    // flags 0x8000 with setFlags(0x2) become 0x8002.
    writeFileFlags(path, existingFlags(path) | flags);
}

void MacsimFiles::clearFlags(const std::string& path, std::uint32_t flags)
{
    // Example: clearFlags(0x8002) on 0x8002 leaves 0, which removes the attribute.
    writeFileFlags(path, existingFlags(path) & ~flags);
}

}
