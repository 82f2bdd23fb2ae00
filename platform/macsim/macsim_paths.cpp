/*
 * Answers where a program simulated as running on a Mac finds its bundle, bundle resources,
 * per-user Library folders and temporary files. The bundle and home paths come from the
 * constructor, and bundleOfExecutable derives a bundle by going two parents up from an executable.
 * Library folders are created on request through one host-side file helper that every instance
 * shares. The temporary folder is looked up again on each call.
 */
#include "platform/macsim/macsim_paths.h"

#include "common/errors.h"
#include "common/path_text.h"
#include "platform/macsim/macsim_files.h"
#include "platform/posix/posix_files.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace ferrolatch {

namespace {

// Made as the Mac's kernel would: not inside an immutable folder.
MacsimFiles& hostFiles()
{
    // Function-local statics are built on the first call; host is declared first, so it is
    // destroyed after files, which is built on it.
    static PosixFiles host;
    static MacsimFiles files(host, "");
    return files;
}

std::string parent(const std::string& path)
{
    // Drops the last component: "/a/b" gives "/a", while "/a" and "a" both give an empty string
    // rather than "/".
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}

MacsimPaths::MacsimPaths(std::string bundle, std::string sysroot, std::string home)
    : m_bundle(std::move(bundle)), m_sysroot(std::move(sysroot)), m_home(std::move(home))
{
}

std::string MacsimPaths::bundleOfExecutable(const std::string& executablePath)
{
    std::string macOS = parent(executablePath);
    std::string contents = parent(macOS);
    // The size checks keep substr in range; 6 and 9 are the lengths of "/MacOS" and "/Contents".
    // Example: "/Apps/X.app/Contents/MacOS/X" gives "/Apps/X.app".
    if (macOS.size() < 6 || macOS.substr(macOS.size() - 6) != "/MacOS" || contents.size() < 9 ||
        contents.substr(contents.size() - 9) != "/Contents")
        return {};
    return parent(contents);
}

std::optional<std::string> MacsimPaths::bundleResource(std::string_view name, std::string_view type)
{
    if (m_bundle.empty())
        return std::nullopt;
    std::string path = m_bundle + "/Contents/Resources/" + std::string(name) + "." + std::string(type);
    struct stat info {};
    // stat follows symbolic links. A missing path or a folder yields nullopt, so only an existing
    // regular file is returned.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return path;
}

std::string MacsimPaths::applicationSupportDirectory()
{
    if (m_home.empty())
        throw PlatformError::fromErrno(ENOENT, "no home directory for Application Support");
    std::string directory = m_home + "/Library/Application Support";
    hostFiles().createDirectoryWithDefaultMode(directory);
    return directory;
}

std::optional<std::string> MacsimPaths::groupContainer(std::string_view groupIdentifier)
{
    if (m_home.empty() || groupIdentifier.empty() || groupIdentifier.find('/') != std::string_view::npos)
        return std::nullopt;
    std::string container = m_home + "/Library/Group Containers/" + std::string(groupIdentifier);
    try {
        hostFiles().createDirectory(container, 0700);
    } catch (const PlatformError&) {
        return std::nullopt;
    }
    return container;
}

std::string MacsimPaths::temporaryDirectory()
{
    const char* configured = std::getenv("TMPDIR");
    std::string directory = configured ? configured : "";
    if (!directory.empty() && directory.front() != '/') {
        // getcwd with a null buffer allocates its result, which std::free releases. If getcwd
        // fails, the directory becomes empty and /tmp is used.
        std::unique_ptr<char, void (*)(void*)> here(::getcwd(nullptr, 0), std::free);
        directory = here ? std::string(here.get()) + "/" + directory : std::string();
    }
    // A folder that is not there is no place for temporary files, and is not
    // made one: the system's own is used instead.
    struct stat info {};
    if (directory.empty() || ::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return "/tmp";
    return lexicallyNormalizedPath(directory);
}

}
