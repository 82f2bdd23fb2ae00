#pragma once

#include "common/errors.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/mounted_volumes.h"
#include "platform/notifications.h"
#include "platform/paths.h"
#include "platform/status_item.h"
#include "platform/tool_runner.h"
#include "platform/volume_events.h"
#include "platform/workspace.h"

#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ferrolatch::testing {

// Child processes from a script; remembers every call, stdin included. A call
// is answered by the first of these that knows it:
//   missing       the executable cannot be started (a PlatformError, as a spawn fails);
//   play          a tool the test plays itself (nullopt passes the call on);
//   inTurn        per executable, answers in turn, the last one repeating (a polled tool);
//   expect        steps in a fixed order, each checked against the call (a disk change);
//   answers       per argument vector, any number of times;
//   otherwise     everything else; by default it fails like a missing disk.
class FakeToolRunner final : public ToolRunner {
public:
    struct Call {
        std::string executable;
        std::vector<std::string> arguments;
        std::optional<std::string> standardInput;
    };

    void answer(std::vector<std::string> arguments, ToolOutcome outcome) { answers[std::move(arguments)] = outcome; }
    void answer(std::vector<std::string> arguments, std::string standardOutput)
    {
        answer(std::move(arguments), ToolOutcome {0, std::move(standardOutput), ""});
    }
    void answerInTurn(const std::string& executable, ToolOutcome outcome) { inTurn[executable].push_back(outcome); }
    // Once a step is expected, every call must be the next step.
    void expect(std::vector<std::string> arguments, std::string standardOutput = "")
    {
        m_scripted = true;
        m_steps.push_back({std::move(arguments), {0, std::move(standardOutput), ""}});
    }
    void expectFailure(std::vector<std::string> arguments, std::string standardError)
    {
        m_scripted = true;
        m_steps.push_back({std::move(arguments), {1, "", std::move(standardError)}});
    }
    bool finished() const { return m_steps.empty(); }

    ToolOutcome launch(const std::string& executable, const std::vector<std::string>& arguments,
                       const SecretBytes* standardInput) override;
    // The progress callback runs once, after the tool has finished.
    ToolOutcome launchWatched(const std::string& executable, const std::vector<std::string>& arguments,
                              const std::function<void()>& whileRunning, double intervalSeconds) override;

    // Each call as its executable followed by its arguments.
    std::vector<std::vector<std::string>> commands() const;
    int count(const std::string& executable) const;
    static std::string joined(const std::vector<std::string>& words);

    std::set<std::string> missing;
    std::function<std::optional<ToolOutcome>(const std::string& executable, const std::vector<std::string>& arguments)>
        play;
    std::map<std::string, std::deque<ToolOutcome>> inTurn;
    std::map<std::vector<std::string>, ToolOutcome> answers;
    std::optional<ToolOutcome> otherwise;

    std::vector<Call> calls;
    std::vector<double> watchedEvery;

private:
    struct Step {
        std::vector<std::string> arguments;
        ToolOutcome outcome;
    };
    bool m_scripted = false;
    std::deque<Step> m_steps;
};

// An in-memory file system that behaves like the Mac's where it matters: the
// immutable flag refuses changes, a read-only volume refuses writes. With
// strictDirectories a file goes only into an existing directory and
// createDirectory makes the missing parents too, as a real disk does.
class MemoryFiles final : public Files {
public:
    struct Entry {
        FileAttributes::Type type = FileAttributes::Type::Regular;
        std::string contents;
        std::uint32_t mode = 0644;
        std::uint32_t flags = 0;
    };

    void put(const std::string& path, std::string contents, std::uint32_t mode = 0644, std::uint32_t flags = 0);
    void putDirectory(const std::string& path, std::uint32_t mode = 0755)
    {
        entries[path] = {FileAttributes::Type::Directory, "", mode, 0};
    }
    void putLink(const std::string& path) { entries[path] = {FileAttributes::Type::SymbolicLink, "", 0777, 0}; }
    // The contents of a file, "" when there is none.
    std::string contents(const std::string& path) const;
    // Everything under this directory refuses writes with EROFS; "" for every path.
    void makeReadOnly(const std::string& directory) { m_readOnly.insert(directory); }
    // Nothing under this directory can be looked at: EACCES, as for a volume the user may not read.
    void makeUnreadable(const std::string& directory) { m_unreadable.insert(directory); }
    // The named operation ("exists", "setMode", "setFlags" …) fails with EIO from the nth call on.
    void failOperation(const std::string& operation, int nth = 1) { m_failures[operation] = nth; }
    // Reading this one path's attributes fails with EIO; the rest still answer.
    void failAttributesOf(const std::string& path) { m_unreadableAttributes.insert(path); }

    bool exists(const std::string& path) override;
    std::optional<FileAttributes> attributes(const std::string& path) override;
    bool isWritable(const std::string& path) override;
    std::string readFile(const std::string& path) override;
    void writeFileAtomically(const std::string& path, const std::string& bytes) override;
    void removeFile(const std::string& path) override;
    void createDirectory(const std::string& path, std::uint32_t mode) override;
    std::vector<std::string> listDirectory(const std::string& path) override;
    void setMode(const std::string& path, std::uint32_t mode) override;
    void setFlags(const std::string& path, std::uint32_t flags) override;
    void clearFlags(const std::string& path, std::uint32_t flags) override;

    std::map<std::string, Entry> entries;
    bool strictDirectories = false;
    std::vector<std::string> operations; // "setFlags /v/f 32768", in call order
    std::vector<std::string> created;    // directories, in creation order
    int mutations = 0;                   // successful changes of any kind
    int atomicWrites = 0;

private:
    void check(const std::string& operation, const std::string& path, bool writes);
    Entry& existing(const std::string& path);
    bool isDirectory(const std::string& path) const;

    std::set<std::string> m_readOnly;
    std::set<std::string> m_unreadable;
    std::set<std::string> m_unreadableAttributes;
    std::map<std::string, int> m_failures;
};

// Keeps every line; safe to write from several threads.
class RecordingLog final : public Log {
public:
    void write(const std::string& line) override
    {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Where things are on a test's Mac; each answer is a setting.
class FakePaths final : public Paths {
public:
    std::string mainBundle() override { return bundle; }
    // A resource is there when its "name.type" is among resources.
    std::optional<std::string> bundleResource(std::string_view name, std::string_view type) override;
    // Without a folder, fails as Foundation does when it can neither find nor make it.
    std::string applicationSupportDirectory() override;
    std::string systemFile(std::string_view path) override { return systemRoot + std::string(path); }
    // Asking for any group but groupIdentifier (when set) fails the test.
    std::optional<std::string> groupContainer(std::string_view identifier) override;
    std::string temporaryDirectory() override;

    std::string bundle = "/Applications/Ferrolatch.app";
    std::set<std::string> resources {"FerrolatchVolumeIconMetal.icns"};
    std::optional<std::string> applicationSupport = "/Users/a/Library/Application Support";
    std::string systemRoot; // where this Mac's system folders are, "" for the host's own
    std::string groupIdentifier;
    std::optional<std::string> container;
    std::optional<std::string> temporary; // none: the lookup fails
};

// Both notification centers: every registration, post and removal in order,
// and delivery to whoever is still registered.
class FakeCenters final : public VolumeEvents, public Notifications {
public:
    VolumeEvents::Token observe(VolumeEvents::Observer observer) override
    {
        registrations.push_back("workspace");
        workspace[++lastToken] = std::move(observer);
        return lastToken;
    }
    Notifications::Token observe(std::string_view name, Notifications::Observer observer) override
    {
        registrations.push_back("distributed " + std::string(name));
        distributed[++lastToken] = {std::string(name), std::move(observer)};
        return lastToken;
    }
    void post(std::string_view name) override
    {
        posted.emplace_back(name);
        deliver(name);
    }
    void removeObserver(unsigned long token) override
    {
        removed.push_back(token);
        workspace.erase(token);
        distributed.erase(token);
    }
    void fire(VolumeEventKind kind, const std::string& path = "/Volumes/Vault")
    {
        auto observers = workspace;
        for (auto& [token, observer] : observers)
            observer({kind, path});
    }
    void deliver(std::string_view name)
    {
        auto observers = distributed;
        for (auto& [token, entry] : observers)
            if (entry.first == name)
                entry.second();
    }
    std::size_t observers() const { return workspace.size() + distributed.size(); }

    std::vector<std::string> registrations;
    std::vector<std::string> posted;
    std::vector<unsigned long> removed;

private:
    unsigned long lastToken = 0;
    std::map<unsigned long, VolumeEvents::Observer> workspace;
    std::map<unsigned long, std::pair<std::string, Notifications::Observer>> distributed;
};

// Counts the menu's openings; a test may add its own events beside them.
class RecordingMenuDelegate final : public MenuDelegate {
public:
    void menuWillOpen() override
    {
        ++opened;
        events.push_back("will open");
    }
    int opened = 0;
    std::vector<std::string> events;
};

// The mounted-volume listing, as a test sets it; remembers what each call asked for.
class FakeMountedVolumes final : public MountedVolumes {
public:
    std::vector<MountedVolumeInfo> mountedVolumes(Hidden hidden) override;
    // A volume mounted here under the name the system reports.
    void name(const std::string& path, std::optional<std::string> name) { volumes.push_back({path, std::move(name)}); }

    std::vector<MountedVolumeInfo> volumes;
    bool leavesOutHidden = false; // skips non-browsable volumes when asked to, as the system does
    std::optional<Hidden> onlyAsked; // asking for the other kind of listing fails the test
    std::vector<Hidden> asked;
};

// Icons, URLs, the running applications, the window server and the screens, as a test sets them.
class FakeWorkspace final : public Workspace {
public:
    std::optional<WorkspaceImage> loadImage(const std::string& path) override
    {
        loaded.push_back(path);
        if (loadThrows)
            throw PlatformError::fromErrno(EIO, "read " + path);
        if (!imageLoads)
            return std::nullopt;
        return WorkspaceImage {"icns-bytes"};
    }
    bool setIcon(const WorkspaceImage& image, const std::string& path) override
    {
        iconsSet.push_back(path + " <- " + image.bytes);
        if (setThrows)
            throw PlatformError::fromErrno(EIO, "set icon " + path);
        return setIconSucceeds;
    }
    bool openURL(const std::string& url) override
    {
        openedURLs.push_back(url);
        if (journal)
            journal->push_back("open " + url);
        return true;
    }
    // Recorded; then what the Mac does with the drive, or its failure.
    void unmountAndEjectDevice(const std::string& url) override
    {
        ejected.push_back(url);
        if (journal)
            journal->push_back("eject " + url);
        if (onEject)
            onEject(url);
    }
    std::vector<std::int64_t> runningApplicationPIDs(std::string_view bundleIdentifier) override
    {
        ++pidQueries;
        if (beforeQuery)
            beforeQuery(*this);
        askedIdentifiers.emplace_back(bundleIdentifier);
        return bundleIdentifier == "com.apple.Passwords" ? passwordsPIDs : std::vector<std::int64_t> {};
    }
    std::optional<std::vector<WindowListEntry>> onScreenWindowList() override { return windows; }
    std::vector<Screen> screens() override { return screenList; }
    std::optional<Screen> mainScreen() override { return main; }

    bool imageLoads = true;
    bool loadThrows = false;
    bool setIconSucceeds = true;
    bool setThrows = false;
    std::vector<std::string> loaded;
    std::vector<std::string> iconsSet;
    std::vector<std::string> openedURLs;
    std::vector<std::string> ejected;
    std::function<void(const std::string& url)> onEject;
    std::vector<std::string>* journal = nullptr; // also gets "open URL" and "eject URL", in order with other fakes

    std::vector<std::int64_t> passwordsPIDs;
    std::optional<std::vector<WindowListEntry>> windows = std::vector<WindowListEntry> {};
    std::vector<Screen> screenList;
    std::optional<Screen> main;
    int pidQueries = 0;
    std::function<void(FakeWorkspace&)> beforeQuery; // may change the state as time passes
    std::vector<std::string> askedIdentifiers;
};

// The bytes of a secret as text, for comparing.
inline std::string textOf(const SecretBytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The text of a fixture file under tests/fixtures.
std::string fixture(const std::string& name);

}
