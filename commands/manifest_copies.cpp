/*
 * Keeps every file that holds one volume's manifest in step. findManifestCopies gathers the given
 * file, the drive's bootstrap copy, the enrollment files holding the same record, Mac paths
 * remembered or named by a pending journal, and the registry entry. replaceManifestCopies then
 * writes a per-volume journal under the support directory's Changes folder and rewrites only the
 * copies still equal to the old record. finishInterruptedManifestChange replays that journal after
 * an interruption, and rememberManifestCopy adds Mac paths to the Copies record. Only
 * native-family manifests get bootstrap lookups, journals or remembered copies; any other manifest
 * keeps just its given file.
 */
#include "commands/manifest_copies.h"

#include "commands/drive_layout.h"
#include "common/constants.h"
#include "common/json_bounds.h"
#include "common/path_text.h"
#include "disk/apfs_inventory.h"
#include "disk/volume_files.h"
#include "enrolment/drive_registry.h"
#include "enrolment/manifest_rules.h"
#include "enrolment/pretty_json.h"
#include "enrolment/volume_uuid.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

namespace ferrolatch {

namespace {

using Json = nlohmann::json;

// Cleared before the bootstrap copy is rewritten, and tested when finishing a change to tell
// whether protection was put back.
constexpr std::uint32_t immutableFlag = static_cast<std::uint32_t>(FileFlag::UserImmutable);
// Passed to readFileAtMost when a journal is read; whatever that read or the parse throws makes
// readJournal report no journal.
constexpr std::size_t journalByteLimit = 4 * 64 * 1024;

// A manifest is native-family exactly when its relying party equals relyingPartyDomain; every
// journal, bootstrap and remembered-copy step is gated on this.
bool isNativeFamily(const Manifest& manifest)
{
    return manifest.relyingPartyID == relyingPartyDomain;
}

// This Mac's own file about one volume: FOLDER/UUID.json in the support
// directory (the registry's Drives, the Changes under way, the Copies known).
std::optional<std::string> volumeRecordPath(Paths& paths, std::string_view folder, const std::string& volumeUUID)
{
    // A UUID that canonicalVolumeUUID rejects yields no path at all, so callers treat the record
    // as absent instead of building a path from the raw text.
    std::optional<std::string> uuid = canonicalVolumeUUID(volumeUUID);
    if (!uuid)
        return std::nullopt;
    return supportDirectory(paths) + "/" + std::string(folder) + "/" + *uuid + ".json";
}

std::optional<std::string> journalPath(Paths& paths, const std::string& volumeUUID)
{
    return volumeRecordPath(paths, "Changes", volumeUUID);
}

// Whether the file holds exactly this record; an unreadable one does not.
bool holds(Files& files, const std::string& path, const Manifest& manifest)
{
    // The existence check comes first so a missing file is false without a read; a read that
    // throws is also false. Equality is over the whole record, so a copy that differs in any field
    // is never a target.
    try {
        return files.exists(path) && readManifest(files, path) == manifest;
    } catch (const std::exception&) {
        return false;
    }
}

// The drive's own copy: ferrolatch.json on the unencrypted FERROLATCH volume
// beside the data volume, when it is mounted and names that volume.
std::optional<std::string> findBootstrapCopy(ManifestCopyServices& services, const std::string& volumeUUID)
{
    try {
        // The first unencrypted volume named as the bootstrap volume decides the answer: its file
        // must exist and name the same UUID, otherwise there is no copy. Later volumes are never
        // tried.
        for (const APFSVolume& volume : listContainerVolumesOf(services.tools, volumeUUID)) {
            if (volume.name != bootstrapVolumeName || volume.encrypted)
                continue;
            std::string path = mountPoint(services.tools, volume.device) + "/" + std::string(bootstrapManifestName);
            if (services.files.exists(path) && sameVolumeUUID(readManifest(services.files, path).volumeUUID.value_or(""), volumeUUID))
                return path;
            return std::nullopt;
        }
    } catch (const std::exception&) {
        // A drive that cannot be looked at has no copy this command could reach.
    }
    // Reached when no volume matched or any lookup threw.
    return std::nullopt;
}

std::optional<std::string> registryEntryOf(ManifestCopyServices& services, const std::string& volumeUUID)
{
    // The registry entry only counts when its file exists on this Mac.
    std::optional<std::string> entry = volumeRecordPath(services.paths, "Drives", volumeUUID);
    if (!entry || !services.files.exists(*entry))
        return std::nullopt;
    return entry;
}

std::vector<std::string> enrollmentsHolding(ManifestCopyServices& services, const Manifest& manifest)
{
    std::vector<std::string> found;
    std::string directory = supportDirectory(services.paths) + "/Enrollments";
    std::vector<std::string> names;
    try {
        // An Enrollments directory that cannot be listed gives an empty result rather than an
        // error.
        names = services.files.listDirectory(directory);
    } catch (const std::exception&) {
        return found;
    }
    // Sorted so the found paths come in the same order whatever order the listing used.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = directory + "/" + name;
        // Only .json files whose record equals the manifest exactly are kept.
        if (name.ends_with(".json") && holds(services.files, path, manifest))
            found.push_back(path);
    }
    return found;
}

// Decides how writeCopy restores a copy's permissions after replacing it.
enum class CopyKind { Mac, Bootstrap, Registry };

struct Copy {
    std::string path;
    CopyKind kind;
};

// Mac paths first, then the bootstrap copy, then the registry entry; both replace and finish write
// copies in this order.
std::vector<Copy> everyCopy(const std::vector<std::string>& macPaths, const std::optional<std::string>& bootstrap,
                            const std::optional<std::string>& registryEntry)
{
    std::vector<Copy> copies;
    for (const std::string& path : macPaths)
        copies.push_back({path, CopyKind::Mac});
    if (bootstrap)
        copies.push_back({*bootstrap, CopyKind::Bootstrap});
    if (registryEntry)
        copies.push_back({*registryEntry, CopyKind::Registry});
    return copies;
}

// One copy replaced as its kind is kept: the drive's own protected like
// set-up protects it, the registry entry readable by its owner only.
void writeCopy(Files& files, const Copy& copy, const Manifest& manifest)
{
    // A regular bootstrap file is unflagged and set to 0644 before writeManifest replaces it; an
    // absent or non-regular path is left to writeManifest as it is.
    if (copy.kind == CopyKind::Bootstrap) {
        std::optional<FileAttributes> existing = files.attributes(copy.path);
        if (existing && existing->type == FileAttributes::Type::Regular) {
            files.clearFlags(copy.path, immutableFlag);
            files.setMode(copy.path, 0644);
        }
    }
    writeManifest(files, manifest, copy.path);
    // If the process stops between writing and protecting, finishInterruptedManifestChange finds
    // the new record unprotected and protects it.
    if (copy.kind == CopyKind::Bootstrap)
        protectHiddenFile(files, copy.path);
    // 0600: readable and writable by the owner only.
    if (copy.kind == CopyKind::Registry)
        files.setMode(copy.path, 0600);
}

// Each manifest goes in as encodeManifest's text under before and after; readJournal decodes those
// same keys back.
std::string encodeJournal(const Manifest& before, const Manifest& after, const std::vector<std::string>& macPaths)
{
    Json journal = Json::object();
    journal["before"] = encodeManifest(before);
    journal["after"] = encodeManifest(after);
    journal["macPaths"] = macPaths;
    return encodePrettyJSON(journal);
}

struct Journal {
    Manifest before;
    Manifest after;
    std::vector<std::string> macPaths;
};

std::optional<Journal> readJournal(Files& files, const std::string& path)
{
    try {
        // Any parse failure, missing key or wrong type makes the whole journal read as absent.
        Json journal = Json::parse(files.readFileAtMost(path, journalByteLimit));
        Journal read {decodeManifest(journal.at("before").get<std::string>()),
                      decodeManifest(journal.at("after").get<std::string>()),
                      journal.at("macPaths").get<std::vector<std::string>>()};
        return read;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> rememberedCopiesPath(Paths& paths, const std::string& volumeUUID)
{
    return volumeRecordPath(paths, "Copies", volumeUUID);
}

std::vector<std::string> rememberedCopies(Files& files, Paths& paths, const std::string& volumeUUID)
{
    try {
        std::optional<std::string> path = rememberedCopiesPath(paths, volumeUUID);
        if (!path || !files.exists(*path))
            return {};
        // The Copies record is a JSON array of paths; a missing, unparsable or wrongly typed file
        // reads as no paths.
        return Json::parse(files.readFileAtMost(*path, outsideJSONByteLimit)).get<std::vector<std::string>>();
    } catch (const std::exception&) {
        return {};
    }
}

// Mac paths from a journal still on disk, so a command run while a change is pending reaches the
// same files it listed.
std::vector<std::string> recordedMacPaths(ManifestCopyServices& services, const std::string& volumeUUID)
{
    std::optional<std::string> path = journalPath(services.paths, volumeUUID);
    if (!path || !services.files.exists(*path))
        return {};
    std::optional<Journal> journal = readJournal(services.files, *path);
    return journal ? journal->macPaths : std::vector<std::string> {};
}

}

ManifestCopies findManifestCopies(ManifestCopyServices& services, const std::string& givenPath,
                                  const Manifest& manifest)
{
    // The UUID and name default to empty when the manifest lacks them; the three lists start
    // empty.
    ManifestCopies copies {manifest.volumeUUID.value_or(""), manifest.volumeName.value_or(""), {}, {}, {}};
    if (!isNativeFamily(manifest)) {
        copies.macPaths.push_back(givenPath);
        return copies;
    }
    copies.bootstrap = findBootstrapCopy(services, copies.volumeUUID);
    // The given path is listed as a Mac copy unless it is the bootstrap file itself, so the
    // drive's copy never appears twice.
    if (copies.bootstrap != givenPath)
        copies.macPaths.push_back(givenPath);
    for (const std::string& path : enrollmentsHolding(services, manifest))
        if (path != givenPath)
            copies.macPaths.push_back(path);
    // The Mac's copies a later command was not given: those set-up or an
    // earlier command remembered, and those a change under way recorded.
    std::vector<std::string> known = rememberedCopies(services.files, services.paths, copies.volumeUUID);
    for (const std::string& path : recordedMacPaths(services, copies.volumeUUID))
        known.push_back(path);
    // Each remembered or journalled path is added once and never when it is the bootstrap path.
    // These are not checked to hold the record here; replaceManifestCopies keeps only those equal
    // to the old record.
    for (const std::string& path : known)
        if (path != copies.bootstrap
            && std::find(copies.macPaths.begin(), copies.macPaths.end(), path) == copies.macPaths.end())
            copies.macPaths.push_back(path);
    copies.registryEntry = registryEntryOf(services, copies.volumeUUID);
    return copies;
}

void rememberManifestCopy(Files& files, Paths& paths, const Manifest& manifest, const std::string& path)
{
    // Manifests outside the native family, or without a UUID, are not remembered.
    if (!isNativeFamily(manifest) || !manifest.volumeUUID)
        return;
    try {
        std::optional<std::string> record = rememberedCopiesPath(paths, *manifest.volumeUUID);
        std::vector<std::string> known = rememberedCopies(files, paths, *manifest.volumeUUID);
        // A path already listed, or a UUID with no record path, leaves the file untouched.
        if (!record || std::find(known.begin(), known.end(), path) != known.end())
            return;
        known.push_back(path);
        // The Copies folder is made owner-only (0700) and the whole list rewritten atomically.
        files.createDirectory(parentDirectory(*record), 0700);
        files.writeFileAtomically(*record, encodePrettyJSON(Json(known)));
    } catch (const std::exception&) {
        // Only a convenience: the copy itself is whole either way.
    }
}

void requireDriveCopyInStep(ManifestCopyServices& services, const ManifestCopies& copies, const std::string& givenPath,
                            const Manifest& manifest)
{
    // Manifests outside the native family have no drive copy to insist on.
    if (!isNativeFamily(manifest))
        return;
    if (!copies.bootstrap)
        throw ProofError("the drive's FERROLATCH volume with its manifest is not mounted; attach the drive and try "
                         "again");
    // The drive's copy must equal the given record exactly; otherwise the error names both paths.
    if (!holds(services.files, *copies.bootstrap, manifest))
        throw ProofError("the manifest at " + givenPath + " differs from the drive's own at " + *copies.bootstrap
                         + "; use the drive's own");
}

void replaceManifestCopies(ManifestCopyServices& services, const ManifestCopies& copies, const Manifest& before,
                           const Manifest& after)
{
    // Targets are chosen before anything is written: only copies equal to `before`, so a copy that
    // already differs is left alone.
    std::vector<Copy> targets;
    for (const Copy& copy : everyCopy(copies.macPaths, copies.bootstrap, copies.registryEntry))
        if (holds(services.files, copy.path, before))
            targets.push_back(copy);

    std::optional<std::string> journal;
    if (isNativeFamily(before))
        journal = journalPath(services.paths, copies.volumeUUID);
    // The journal is written atomically before any copy. It lists only the Mac paths; a later
    // finish finds the bootstrap copy and registry entry again.
    if (journal) {
        services.files.createDirectory(parentDirectory(*journal), 0700);
        services.files.writeFileAtomically(*journal, encodeJournal(before, after, copies.macPaths));
    }
    for (const Copy& copy : targets)
        writeCopy(services.files, copy, after);
    // A password change is not over until the volume has its new password and
    // the copies forget the old one; until then the record says where they are.
    if (journal && !after.pendingPasskeys)
        services.files.removeFile(*journal);
}

// Returns false without touching anything for a manifest outside the native family, one without a
// UUID, or when no journal file exists.
bool finishInterruptedManifestChange(ManifestCopyServices& services, const Manifest& manifest)
{
    if (!isNativeFamily(manifest) || !manifest.volumeUUID)
        return false;
    std::optional<std::string> path = journalPath(services.paths, *manifest.volumeUUID);
    if (!path || !services.files.exists(*path))
        return false;
    std::optional<Journal> journal = readJournal(services.files, *path);
    std::optional<std::string> bootstrap = findBootstrapCopy(services, *manifest.volumeUUID);
    // An unreadable journal does not wait for the drive; it falls through and is removed below.
    if (journal && !bootstrap)
        return false; // kept until the drive is here to receive the change
    bool finished = false;
    if (journal) {
        std::optional<std::string> registryEntry = registryEntryOf(services, *manifest.volumeUUID);
        // A copy still holding `before` gets `after`; a bootstrap copy already holding `after` but
        // lacking the immutable flag is only protected again.
        for (const Copy& copy : everyCopy(journal->macPaths, bootstrap, registryEntry)) {
            if (holds(services.files, copy.path, journal->before)) {
                writeCopy(services.files, copy, journal->after);
                finished = true;
            } else if (copy.kind == CopyKind::Bootstrap && holds(services.files, copy.path, journal->after)) {
                // Written, but perhaps cut short before it was protected again.
                std::optional<FileAttributes> attributes = services.files.attributes(copy.path);
                if (attributes && !(attributes->flags & immutableFlag))
                    protectHiddenFile(services.files, copy.path);
            }
        }
    }
    // The journal goes when it was unreadable or when `after` has no pending passkeys; it stays
    // while a password change is still open.
    if (!journal || !journal->after.pendingPasskeys)
        services.files.removeFile(*path);
    if (finished)
        services.out << "Finished the interrupted update of the manifest copies of "
                     << manifest.volumeName.value_or(*manifest.volumeUUID) << ".\n";
    // True only if some copy was rewritten; re-protecting the bootstrap file alone does not count.
    return finished;
}

}
