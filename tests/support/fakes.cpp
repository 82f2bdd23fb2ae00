/*
 * Implements the test fakes declared in fakes.h. FakeToolRunner records each call, then picks its
 * outcome. MemoryFiles keeps a map from path to Entry, and the other fakes return what a test set
 * on them. Each changing MemoryFiles operation runs check first and then appends to operations.
 * Writes, removals and mode changes refuse on flag bit 0x2 only after that, so a refused change is
 * logged but adds nothing to mutations.
 */
#include "tests/support/fakes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace ferrolatch::testing {

// The call is recorded before any answer is looked for, so a call that throws for a missing
// executable still shows in calls and count.
ToolOutcome FakeToolRunner::launch(const std::string& executable, const std::vector<std::string>& arguments,
                                   const SecretBytes* standardInput)
{
    std::optional<std::string> input;
    if (standardInput)
        input = std::string(standardInput->bytes().begin(), standardInput->bytes().end());
    calls.push_back({executable, arguments, input});
    if (missing.contains(executable))
        throw PlatformError::fromErrno(ENOENT, "spawn " + executable);
    if (play) {
        if (std::optional<ToolOutcome> played = play(executable, arguments))
            return *played;
    }
    // The last queued outcome is never popped, so it repeats: a queue of busy then done answers
    // busy, done, done and so on. An empty queue falls through to the later sources.
    if (auto queue = inTurn.find(executable); queue != inTurn.end() && !queue->second.empty()) {
        ToolOutcome outcome = queue->second.front();
        if (queue->second.size() > 1)
            queue->second.pop_front();
        return outcome;
    }
    // Once any step was expected, answers and otherwise are never reached. A call beyond the last
    // step adds a test failure and gets exit status 1.
    if (m_scripted) {
        if (m_steps.empty()) {
            ADD_FAILURE() << "unexpected tool run: " << joined(arguments);
            return {1, "", "unexpected"};
        }
        Step step = std::move(m_steps.front());
        m_steps.pop_front();
        // A mismatch is a non-fatal expectation, so the step's outcome is still returned and the
        // step is used up.
        EXPECT_EQ(joined(arguments), joined(step.arguments));
        return step.outcome;
    }
    if (auto found = answers.find(arguments); found != answers.end())
        return found->second;
    if (otherwise)
        return *otherwise;
    // With {"info", "-plist", "disk9"} this gives exit status 1 and "Could not find disk:
    // disk9\n"; with no arguments the name is left empty.
    return {1, "", "Could not find disk: " + (arguments.empty() ? std::string() : arguments.back()) + "\n"};
}

ToolOutcome FakeToolRunner::launchWatched(const std::string& executable, const std::vector<std::string>& arguments,
                                          const std::function<void()>& whileRunning, double intervalSeconds)
{
    // The interval is recorded before launching, so it stays recorded even when launch throws; in
    // that case whileRunning never runs.
    watchedEvery.push_back(intervalSeconds);
    ToolOutcome outcome = launch(executable, arguments, nullptr);
    whileRunning();
    return outcome;
}

std::vector<std::vector<std::string>> FakeToolRunner::commands() const
{
    std::vector<std::vector<std::string>> lines;
    for (const Call& call : calls) {
        std::vector<std::string> line {call.executable};
        line.insert(line.end(), call.arguments.begin(), call.arguments.end());
        lines.push_back(std::move(line));
    }
    return lines;
}

int FakeToolRunner::count(const std::string& executable) const
{
    int n = 0;
    for (const Call& call : calls)
        n += call.executable == executable ? 1 : 0;
    return n;
}

// Words are joined with single spaces and no leading space: {"apfs", "list"} gives "apfs list".
std::string FakeToolRunner::joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// Replaces whatever is at path, a directory included, without touching operations or mutations, so
// test setup leaves no trace.
void MemoryFiles::put(const std::string& path, std::string contents, std::uint32_t mode, std::uint32_t flags)
{
    entries[path] = {FileAttributes::Type::Regular, std::move(contents), mode, flags};
}

std::string MemoryFiles::contents(const std::string& path) const
{
    auto found = entries.find(path);
    return found == entries.end() ? std::string() : found->second.contents;
}

void MemoryFiles::check(const std::string& operation, const std::string& path, bool writes)
{
    // The counter drops on each call of that operation before the path checks.
    // failOperation("setMode", 3) gives 2, then 1, then 0, so the third call throws, and every
    // later call does too.
    if (auto failure = m_failures.find(operation); failure != m_failures.end() && --failure->second <= 0)
        throw PlatformError::fromErrno(EIO, operation + " " + path);
    // The prefix needs a following slash, so an unreadable directory's own path still passes,
    // while a read-only one refuses its own path as well. makeReadOnly("") matches every path
    // beginning with a slash.
    for (const std::string& directory : m_unreadable)
        if (path.rfind(directory + "/", 0) == 0)
            throw PlatformError::fromErrno(EACCES, "could not read attributes of " + path);
    if (writes) {
        for (const std::string& directory : m_readOnly)
            if (path.rfind(directory + "/", 0) == 0 || path == directory)
                throw PlatformError::fromErrno(EROFS, operation + " " + path);
    }
}

MemoryFiles::Entry& MemoryFiles::existing(const std::string& path)
{
    auto found = entries.find(path);
    if (found == entries.end())
        throw PlatformError::fromErrno(ENOENT, path);
    return found->second;
}

bool MemoryFiles::isDirectory(const std::string& path) const
{
    auto found = entries.find(path);
    return found != entries.end() && found->second.type == FileAttributes::Type::Directory;
}

bool MemoryFiles::exists(const std::string& path)
{
    check("exists", path, false);
    return entries.count(path) != 0;
}

// This skips check, so injected operation failures and unreadable or read-only directories don't
// affect it. The size is the length of the contents, which is 0 for directories and links.
std::optional<FileAttributes> MemoryFiles::attributes(const std::string& path)
{
    if (m_unreadableAttributes.contains(path))
        throw PlatformError::fromErrno(EIO, "lstat " + path);
    auto found = entries.find(path);
    if (found == entries.end())
        return std::nullopt;
    return FileAttributes {found->second.type, found->second.contents.size(), found->second.mode, found->second.flags};
}

// A refusal from check becomes false instead of an exception. exists then runs check under
// "exists", which can still throw.
bool MemoryFiles::isWritable(const std::string& path)
{
    try {
        check("isWritable", path, true);
    } catch (const PlatformError&) {
        return false;
    }
    return exists(path);
}

std::string MemoryFiles::readFile(const std::string& path)
{
    check("readFile", path, false);
    Entry& entry = existing(path);
    if (entry.type != FileAttributes::Type::Regular)
        throw PlatformError::fromErrno(EISDIR, path);
    return entry.contents;
}

void MemoryFiles::writeFileAtomically(const std::string& path, const std::string& bytes)
{
    check("writeFileAtomically", path, true);
    operations.push_back("write " + path);
    if (auto found = entries.find(path); found != entries.end() && (found->second.flags & 0x2))
        throw PlatformError::fromErrno(EPERM, path);
    // The parent is everything before the last slash: "/v/f" needs "/v" to be a directory entry.
    if (strictDirectories && !isDirectory(path.substr(0, path.rfind('/'))))
        throw PlatformError::fromErrno(ENOENT, "write " + path);
    put(path, bytes);
    ++mutations;
    ++atomicWrites;
}

void MemoryFiles::removeFile(const std::string& path)
{
    check("removeFile", path, true);
    operations.push_back("remove " + path);
    if (existing(path).flags & 0x2)
        throw PlatformError::fromErrno(EPERM, path);
    entries.erase(path);
    ++mutations;
}

void MemoryFiles::createDirectory(const std::string& path, std::uint32_t mode)
{
    check("createDirectory", path, true);
    operations.push_back("mkdir " + path);
    // Without strictDirectories only the path itself is made.
    std::size_t slash = strictDirectories ? 0 : path.size();
    while (slash != std::string::npos) {
        slash = slash < path.size() ? path.find('/', slash + 1) : std::string::npos;
        std::string prefix = path.substr(0, slash);
        // A prefix that is already a directory is skipped. Any other kind of entry throws ENOTDIR
        // in strict mode and EEXIST otherwise, after earlier prefixes may already have been made.
        if (auto found = entries.find(prefix); found != entries.end()) {
            if (found->second.type != FileAttributes::Type::Directory)
                throw PlatformError::fromErrno(strictDirectories ? ENOTDIR : EEXIST, path);
            continue;
        }
        // Each new directory gets the given mode and no flags, and counts as one mutation: "/a/b"
        // with neither existing adds two.
        entries[prefix] = {FileAttributes::Type::Directory, "", mode, 0};
        created.push_back(prefix);
        ++mutations;
    }
}

// Only direct children are listed, sorted by the map's order. For "/v" holding "/v/a" and
// "/v/a/b", with "/v2" beside it, the result is {"a"}.
std::vector<std::string> MemoryFiles::listDirectory(const std::string& path)
{
    check("listDirectory", path, false);
    if (existing(path).type != FileAttributes::Type::Directory)
        throw PlatformError::fromErrno(ENOTDIR, path);
    std::vector<std::string> names;
    for (const auto& [entryPath, entry] : entries) {
        if (entryPath.size() > path.size() + 1 && entryPath.rfind(path + "/", 0) == 0 &&
            entryPath.find('/', path.size() + 1) == std::string::npos)
            names.push_back(entryPath.substr(path.size() + 1));
    }
    return names;
}

void MemoryFiles::setMode(const std::string& path, std::uint32_t mode)
{
    check("setMode", path, true);
    operations.push_back("setMode " + path + " " + std::to_string(mode));
    Entry& entry = existing(path);
    if (entry.flags & 0x2)
        throw PlatformError::fromErrno(EPERM, path);
    entry.mode = mode;
    ++mutations;
}

void MemoryFiles::setFlags(const std::string& path, std::uint32_t flags)
{
    check("setFlags", path, true);
    operations.push_back("setFlags " + path + " " + std::to_string(flags));
    // Unlike setMode, neither setFlags nor clearFlags refuses on bit 0x2, so that bit can be
    // cleared again.
    existing(path).flags |= flags;
    ++mutations;
}

void MemoryFiles::clearFlags(const std::string& path, std::uint32_t flags)
{
    check("clearFlags", path, true);
    operations.push_back("clearFlags " + path + " " + std::to_string(flags));
    existing(path).flags &= ~flags;
    ++mutations;
}

// The request is recorded before the onlyAsked check. A volume is kept when leavesOutHidden is
// off, when Hidden::Listed was asked for, or when its isBrowsable is unknown or true.
std::vector<MountedVolumeInfo> FakeMountedVolumes::mountedVolumes(Hidden hidden)
{
    asked.push_back(hidden);
    if (onlyAsked) {
        EXPECT_EQ(hidden, *onlyAsked);
    }
    std::vector<MountedVolumeInfo> listed;
    for (const MountedVolumeInfo& volume : volumes)
        if (!leavesOutHidden || hidden == Hidden::Listed || volume.isBrowsable.value_or(true))
            listed.push_back(volume);
    return listed;
}

// ("FerrolatchVolumeIconMetal", "icns") gives bundle followed by
// "/Contents/Resources/FerrolatchVolumeIconMetal.icns".
std::optional<std::string> FakePaths::bundleResource(std::string_view name, std::string_view type)
{
    std::string file = std::string(name) + "." + std::string(type);
    if (!resources.contains(file))
        return std::nullopt;
    return bundle + "/Contents/Resources/" + file;
}

std::string FakePaths::applicationSupportDirectory()
{
    if (!applicationSupport)
        throw PlatformError("NSCocoaErrorDomain", 4, "The file \u201cApplication Support\u201d doesn\u2019t exist.");
    return *applicationSupport;
}

std::optional<std::string> FakePaths::groupContainer(std::string_view identifier)
{
    // An empty groupIdentifier accepts any identifier, and container is returned whatever was
    // asked.
    if (!groupIdentifier.empty()) {
        EXPECT_EQ(identifier, groupIdentifier);
    }
    return container;
}

std::string FakePaths::temporaryDirectory()
{
    // Without a temporary setting this defers to the Paths base implementation.
    if (!temporary)
        return Paths::temporaryDirectory();
    return *temporary;
}

// The file is read in binary mode, so its bytes come back unchanged. A missing file throws
// std::runtime_error naming the fixture.
std::string fixture(const std::string& name)
{
    std::ifstream stream(std::string(FERROLATCH_TEST_FIXTURES) + "/" + name, std::ios::binary);
    if (!stream)
        throw std::runtime_error("missing fixture " + name);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

}
