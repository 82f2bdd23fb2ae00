/*
 * Answers desktop queries about running applications, their windows and the screens from a JSON
 * state file in the sysroot. The file is read again on every call, and built-in defaults of one
 * screen and one application fill in wherever the file is missing or malformed. An application
 * counts as running when the state marks it so or when a request in the open log names it. openURL
 * appends to that same log, so opening a URL can change later answers. unmountAndEjectDevice runs
 * diskutil through the ToolRunner and turns its failures into PlatformErrors in the OSStatus
 * domain with Finder-style messages.
 */
#include "platform/macsim/macsim_windows.h"

#include "common/errors.h"
#include "common/path_text.h"
#include "common/percent_encoding.h"
#include "platform/posix/atomic_write.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <optional>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace ferrolatch {

namespace {

using nlohmann::json;

constexpr double menuBarHeight = 25;

// A missing or unreadable file, text that is not JSON, or a top level that is not an object all
// give an empty object, so every default applies.
json readJSON(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        return json::object();
    std::ostringstream contents;
    contents << stream.rdbuf();
    json state = json::parse(contents.str(), nullptr, false);
    return state.is_object() ? state : json::object();
}

json defaultScreens()
{
    // One 1440 by 900 screen whose visible frame leaves out the menu bar, making it 875 high.
    return json::array({{{"frame", {{"x", 0}, {"y", 0}, {"width", 1440}, {"height", 900}}},
                         {"visibleFrame", {{"x", 0}, {"y", 0}, {"width", 1440}, {"height", 900 - menuBarHeight}}}}});
}

json defaultApplications()
{
    // This centres the 600-high window in the 875 points below the bar: 25 + (875 - 600) / 2 =
    // 162.5. X 320 centres the 800-wide window in 1440 the same way.
    double top = menuBarHeight + (900 - menuBarHeight - 600) / 2;
    return json::array({{{"name", "Passwords"},
                         {"bundleIdentifier", "com.apple.Passwords"},
                         {"processIdentifier", 4242},
                         {"running", false},
                         {"windows", json::array({{{"layer", 0},
                                                   {"bounds", {{"X", 320}, {"Y", top}, {"Width", 800}, {"Height", 600}}}}})}}});
}

std::optional<Rect> rectOf(const json& value, const char* x, const char* y, const char* width, const char* height)
{
    if (!value.is_object())
        return std::nullopt;
    // All four keys must be numbers, or there is no rectangle. The key names are passed in because
    // screen frames and window bounds spell them differently.
    for (const char* key : {x, y, width, height})
        if (!value.contains(key) || !value[key].is_number())
            return std::nullopt;
    return Rect {value[x].get<double>(), value[y].get<double>(), value[width].get<double>(), value[height].get<double>()};
}

std::optional<std::int64_t> integerOf(const json& value, const char* key)
{
    // Only JSON integers count, so 4242.0 is refused.
    if (!value.is_object() || !value.contains(key) || !value[key].is_number_integer())
        return std::nullopt;
    return value[key].get<std::int64_t>();
}

// Names that "open -a" has been asked to start.
std::set<std::string> launchedApplications(const std::string& openLog)
{
    std::set<std::string> launched;
    std::ifstream stream(openLog, std::ios::binary);
    std::string line;
    // Each line is its own JSON object. A missing log gives an empty set, and malformed lines are
    // skipped.
    while (std::getline(stream, line)) {
        json request = json::parse(line, nullptr, false);
        if (request.is_object() && request.contains("application") && request["application"].is_string())
            launched.insert(request["application"].get<std::string>());
    }
    return launched;
}

struct Desktop {
    json screens;
    json mainScreen;
    json applications;
};

Desktop loadDesktop(const std::string& sysroot)
{
    json state = readJSON(MacsimDesktopWorkspace::stateFile(sysroot));
    Desktop desktop;
    desktop.screens = state.contains("screens") && state["screens"].is_array() ? state["screens"] : defaultScreens();
    // mainScreen is taken as stored and is checked only in mainScreen(). screens and applications
    // that are not arrays fall back to the defaults.
    desktop.mainScreen = state.contains("mainScreen") ? state["mainScreen"] : json(0);
    desktop.applications = state.contains("applications") && state["applications"].is_array() ? state["applications"]
                                                                                                : defaultApplications();
    return desktop;
}

std::string textOf(const json& value, const char* key)
{
    return value.is_object() && value.contains(key) && value[key].is_string() ? value[key].get<std::string>() : "";
}

std::vector<json> runningApplications(const std::string& sysroot, const Desktop& desktop)
{
    std::set<std::string> launched = launchedApplications(MacsimDesktopWorkspace::openLog(sysroot));
    std::vector<json> running;
    for (const json& application : desktop.applications) {
        if (!application.is_object())
            continue;
        bool marked = application.contains("running") && application["running"].is_boolean()
            && application["running"].get<bool>();
        std::string name = textOf(application, "name");
        std::string identifier = textOf(application, "bundleIdentifier");
        // An application is running when it is marked so, or when open was asked for its name or
        // its bundle identifier; empty strings never match.
        if (marked || (!name.empty() && launched.contains(name)) || (!identifier.empty() && launched.contains(identifier)))
            running.push_back(application);
    }
    return running;
}

}

MacsimDesktopWorkspace::MacsimDesktopWorkspace(Workspace& icons, std::string sysroot, ToolRunner* tools)
    : m_icons(icons), m_sysroot(std::move(sysroot)), m_tools(tools)
{
}

std::vector<std::int64_t> MacsimDesktopWorkspace::runningApplicationPIDs(std::string_view bundleIdentifier)
{
    std::vector<std::int64_t> pids;
    // The state file and the open log are read again on every call. Applications without an
    // integer processIdentifier are skipped.
    for (const json& application : runningApplications(m_sysroot, loadDesktop(m_sysroot))) {
        auto pid = integerOf(application, "processIdentifier");
        if (pid && textOf(application, "bundleIdentifier") == bundleIdentifier)
            pids.push_back(*pid);
    }
    return pids;
}

std::optional<std::vector<WindowListEntry>> MacsimDesktopWorkspace::onScreenWindowList()
{
    std::vector<WindowListEntry> windows;
    for (const json& application : runningApplications(m_sysroot, loadDesktop(m_sysroot))) {
        if (!application.contains("windows") || !application["windows"].is_array())
            continue;
        for (const json& window : application["windows"]) {
            // Every window yields an entry. A missing pid, layer or bounds, or a window that is
            // not an object, leaves those fields empty instead of dropping the entry.
            WindowListEntry entry;
            entry.ownerPID = integerOf(application, "processIdentifier");
            entry.layer = integerOf(window, "layer");
            if (window.is_object() && window.contains("bounds"))
                entry.bounds = rectOf(window["bounds"], "X", "Y", "Width", "Height");
            windows.push_back(entry);
        }
    }
    return windows;
}

std::vector<Screen> MacsimDesktopWorkspace::screens()
{
    std::vector<Screen> screens;
    for (const json& screen : loadDesktop(m_sysroot).screens) {
        if (!screen.is_object() || !screen.contains("frame"))
            continue;
        auto frame = rectOf(screen["frame"], "x", "y", "width", "height");
        // A screen without visibleFrame uses its frame. A screen whose frame, or whose
        // visibleFrame when present, is malformed is left out.
        auto visible = screen.contains("visibleFrame") ? rectOf(screen["visibleFrame"], "x", "y", "width", "height")
                                                       : frame;
        if (frame && visible)
            screens.push_back({*frame, *visible});
    }
    return screens;
}

std::optional<Screen> MacsimDesktopWorkspace::mainScreen()
{
    Desktop desktop = loadDesktop(m_sysroot);
    std::vector<Screen> all = screens();
    // Negative values are refused before the size_t conversion, where they would wrap. The index
    // counts only the screens that parsed.
    if (!desktop.mainScreen.is_number_integer() || desktop.mainScreen.get<std::int64_t>() < 0
        || desktop.mainScreen.get<std::size_t>() >= all.size())
        return std::nullopt;
    return all[desktop.mainScreen.get<std::size_t>()];
}

namespace {

constexpr std::string_view fileScheme = "file://";

// Whether a file URL names a folder, which Finder opens a window for.
bool namesFolder(const std::string& url)
{
    if (!url.starts_with(fileScheme))
        return false;
    std::string path = percentDecoded(std::string_view(url).substr(fileScheme.size()));
    std::error_code error;
    // The error_code overload does not throw; any failure counts as not a folder.
    return std::filesystem::is_directory(path, error);
}

}

// Recorded the way "open" records its requests: a folder as a Finder window,
// anything else for the application that claims the URL.
bool MacsimDesktopWorkspace::openURL(const std::string& url)
{
    bool folder = namesFolder(url);
    // A file URL opens only a folder that is there, as "open" fails on a missing one.
    if (url.starts_with(fileScheme) && !folder)
        return false;
    // Non-file URLs are recorded with an empty application name.
    std::string application = folder ? "Finder" : "";
    std::string line = json {{"application", application}, {"targets", json::array({url})}}.dump() + "\n";
    // The addresses it records can be capabilities (a proof page's): only this user reads them.
    bool recorded = appendToFile(openLog(m_sysroot), line, 0600) == 0;
    // The browser callback runs only once the request is logged, and its result becomes the
    // answer.
    if (recorded && m_browser)
        return m_browser(url);
    return recorded;
}

}

namespace ferrolatch {

namespace {

constexpr const char* osStatusDomain = "NSOSStatusErrorDomain";
constexpr long fileBusyError = -47;  // fBsyErr
constexpr long volumeNotFoundError = -35; // nsvErr
constexpr long ioError = -36;  // ioErr

// The volume diskutil names as the one that would not unmount, as Finder
// names it: "Volume NAME on DEVICE failed to unmount: …".
std::optional<std::string> volumeInUse(const std::string& standardError)
{
    constexpr std::string_view prefix = "Volume ";
    constexpr std::string_view failed = " failed to unmount";
    std::istringstream lines(standardError);
    for (std::string line; std::getline(lines, line);) {
        std::size_t end = line.find(failed);
        if (!line.starts_with(prefix) || end == std::string::npos)
            continue;
        // Example: "Volume Data on disk2s1 failed to unmount: ..." gives "Data". Searching back
        // from the failure keeps names that contain spaces, and requiring on to lie beyond the
        // prefix refuses an empty name.
        std::size_t on = line.rfind(" on disk", end);
        if (on != std::string::npos && on > prefix.size())
            return line.substr(prefix.size(), on - prefix.size());
    }
    return std::nullopt;
}

std::string firstLine(const std::string& text)
{
    // Leading whitespace and blank lines are skipped; the result ends at the next CR or LF.
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return {};
    std::size_t end = text.find_first_of("\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}

void MacsimDesktopWorkspace::unmountAndEjectDevice(const std::string& url)
{
    if (!m_tools)
        Workspace::unmountAndEjectDevice(url);
    ToolOutcome outcome = m_tools->launch("/usr/sbin/diskutil", {"eject", url}, nullptr);
    if (outcome.status == 0)
        return;
    // The URL's last component names the volume whenever diskutil's output does not.
    std::string name = lastPathComponent(url);
    std::string said = firstLine(outcome.standardError);
    // Only the first line of standard error decides the kind of failure, though the volume name is
    // searched for in every line.
    if (said.find("dissented by PID") != std::string::npos)
        throw PlatformError(osStatusDomain, fileBusyError,
                            "The volume \u201C" + volumeInUse(outcome.standardError).value_or(name)
                                + "\u201D can\u2019t be ejected because it\u2019s currently in use.");
    if (said.starts_with("Could not find disk"))
        throw PlatformError(osStatusDomain, volumeNotFoundError, "The volume \u201C" + name + "\u201D can\u2019t be found.");
    // Any other failure becomes ioErr, with diskutil's first line appended when there is one.
    throw PlatformError(osStatusDomain, ioError,
                        "The volume \u201C" + name + "\u201D couldn\u2019t be ejected"
                            + (said.empty() ? std::string(".") : ": " + said));
}

}
