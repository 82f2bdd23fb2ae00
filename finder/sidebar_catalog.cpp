/*
 * Reads and writes the catalog of enrolled volume UUIDs kept in the application group container,
 * and derives from it the mount URLs that the sidebar shows. fetchCatalog checks the file's type
 * and size, decodes it strictly and returns canonical UUIDs. writeCatalog canonicalizes its input,
 * compares it with what is stored, and rewrites the file and posts a change notification only when
 * the set differs. Errors are PlatformErrors in the Cocoa domain, with the platform's texts.
 */
#include "finder/sidebar_catalog.h"

#include "common/json_bounds.h"
#include "common/path_text.h"
#include "enrolment/volume_uuid.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ferrolatch::FerrolatchFinderState {

namespace {

using Json = nlohmann::json;

// A catalog never needs to nest; deeper text is refused before the parser
// builds anything from it.
constexpr int deepestCatalogNesting = 8;

PlatformError fileError(long code, const std::string& description)
{
    return PlatformError(cocoaErrorDomain, code, description);
}

PlatformError corruptCatalog()
{
    // Used for any catalog that exists but has the wrong type, size, version, entry count or
    // entries.
    return fileError(fileReadCorruptFileError, "The file “" + std::string(catalogFileName) +
                                                    "” couldn’t be opened because it isn’t in the correct format.");
}

PlatformError unwritableSet()
{
    // Raised when a UUID to store is malformed or there are too many of them.
    return fileError(fileWriteInvalidFileNameError,
                     "The file “" + std::string(catalogFileName) + "” couldn’t be saved because the file name is invalid.");
}

// The platform's decoder error: the data is not JSON of the catalog's shape.
PlatformError undecodable()
{
    return PlatformError(cocoaErrorDomain, 4864, "The data couldn’t be read because it isn’t in the correct format.");
}

bool isIntegral(double number)
{
    // The ±9.2e18 bound keeps the later cast to int64 within range, whose largest value is about
    // 9.22e18.
    return std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18;
}

Catalog decodeCatalog(std::string_view bytes)
{
    // The depth is checked on the raw text, so deeply nested input is refused before parsing.
    if (jsonNestsDeeperThan(bytes, deepestCatalogNesting))
        throw undecodable();
    // Parsing does not throw; bad text yields a discarded value, which is refused next.
    Json json = Json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        throw undecodable();
    // Both keys are required; any other keys are ignored.
    if (!json.contains("version") || !json.contains("volumeUUIDs"))
        throw undecodable();
    const Json& version = json.at("version");
    const Json& uuids = json.at("volumeUUIDs");
    if (!uuids.is_array())
        throw undecodable();
    Catalog catalog;
    // nlohmann reports unsigned numbers as integers too, so they are excluded here and take the
    // range-checked branch; 1.0 is accepted as 1, while 1.5 is refused.
    if (version.is_number_integer() && !version.is_number_unsigned())
        catalog.version = version.get<std::int64_t>();
    else if (version.is_number_unsigned() &&
             version.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        catalog.version = static_cast<std::int64_t>(version.get<std::uint64_t>());
    else if (version.is_number_float() && isIntegral(version.get<double>()))
        catalog.version = static_cast<std::int64_t>(version.get<double>()); // as the platform's decoder does
    else
        throw undecodable();
    // One entry that is not a string refuses the whole catalog; duplicates are kept here and
    // collapse later into a set.
    for (const Json& entry : uuids) {
        if (!entry.is_string())
            throw undecodable();
        catalog.volumeUUIDs.push_back(entry.get<std::string>());
    }
    return catalog;
}

}

std::string catalogURL(Paths& paths)
{
    // With no group container, the catalog counts as a missing file.
    std::optional<std::string> container = paths.groupContainer(applicationGroupIdentifier);
    if (!container)
        throw fileError(fileNoSuchFileError, "The file “" + std::string(catalogFileName) + "” doesn’t exist.");
    return *container + "/" + std::string(catalogFileName);
}

void writeCatalog(Files& files, Notifications& notifications, const std::set<std::string>& uuids,
                  const std::string& url)
{
    // Every UUID is canonicalized before anything is read or written, so one malformed UUID
    // refuses the whole write; UUIDs that differ only in case collapse into one.
    std::set<std::string> canonical;
    for (const std::string& uuid : uuids) {
        std::optional<std::string> parsed = canonicalVolumeUUID(uuid);
        if (!parsed)
            throw unwritableSet();
        canonical.insert(*parsed);
    }
    // The limit applies after duplicates have collapsed.
    if (canonical.size() > mostCatalogEntries)
        throw unwritableSet();
    try {
        // An unchanged set writes nothing and posts nothing.
        if (fetchCatalog(files, url) == canonical)
            return;
    } catch (const std::exception&) {
        // An unreadable catalog is simply rewritten.
    }
    Json json = Json::object();
    json["version"] = 1;
    json["volumeUUIDs"] = std::vector<std::string>(canonical.begin(), canonical.end()); // a set sorts ascending
    // The notification is posted only after the atomic write has returned.
    files.writeFileAtomically(url, json.dump());
    notifications.post(volumesChangedNotification);
}

std::set<std::string> fetchCatalog(Files& files, const std::string& url)
{
    std::optional<FileAttributes> attributes = files.attributes(url);
    // A missing file fails with ENOENT, unlike a damaged one.
    if (!attributes)
        throw PlatformError::fromErrno(ENOENT, "could not read " + url);
    // A file that is not regular or is too large is refused before any of it is read.
    if (attributes->type != FileAttributes::Type::Regular || attributes->size > largestCatalogFile)
        throw corruptCatalog();
    std::string bytes = files.readFile(url);
    // The file may have been replaced by a larger one since its size was read.
    if (bytes.size() > largestCatalogFile)
        throw corruptCatalog();
    Catalog catalog = decodeCatalog(bytes);
    // Only version 1 is accepted.
    if (catalog.version != 1 || catalog.volumeUUIDs.size() > mostCatalogEntries)
        throw corruptCatalog();
    std::set<std::string> uuids;
    for (const std::string& entry : catalog.volumeUUIDs) {
        // Any malformed UUID refuses the whole catalog, so callers only ever see canonical
        // upper-case UUIDs.
        std::optional<std::string> uuid = canonicalVolumeUUID(entry);
        if (!uuid)
            throw corruptCatalog();
        uuids.insert(std::move(*uuid));
    }
    return uuids;
}

std::vector<MountedVolume> mountedVolumes(MountedVolumes& listing)
{
    std::vector<MountedVolume> volumes;
    // Hidden volumes are skipped; a volume whose internal flag is unknown counts as internal, so
    // it never reaches the sidebar.
    for (MountedVolumeInfo& info : listing.mountedVolumes(MountedVolumes::Hidden::Skipped))
        volumes.push_back({.url = std::move(info.path), .uuid = std::move(info.uuid),
                           .isInternal = info.isInternal.value_or(true)});
    return volumes;
}

std::set<std::string> sidebarDirectoryURLs(const std::vector<MountedVolume>& volumes,
                                           const std::set<std::string>& catalog)
{
    std::set<std::string> urls;
    for (const MountedVolume& volume : volumes) {
        if (volume.isInternal || volume.url.empty() || volume.url.front() != '/')
            continue;
        std::string url = lexicallyNormalizedPath(volume.url);
        // The root and volumes without a UUID are never shown.
        if (url == "/" || !volume.uuid)
            continue;
        std::optional<std::string> uuid = canonicalVolumeUUID(*volume.uuid);
        // The catalog must hold canonical UUIDs, as fetchCatalog returns them.
        if (uuid && catalog.contains(*uuid))
            urls.insert(std::move(url));
    }
    return urls;
}

}
