/*
 * Implements hdiutil's create, attach and detach (or eject) verbs over encrypted images, whose
 * volume tree is sealed either into one file or into a band directory. create wraps a new volume
 * key with the password from standard input, seals an empty tree and writes the header. attach
 * reads the header, unwraps the key, records a virtual disk, container and volume in the machine
 * state, opens the sealed tree into the volume's data directory and mounts it if approved. detach
 * reseals the current tree into the image, then drops the state entries, store and key file. The
 * header's volume UUID forms the context for both wrapping and sealing.
 */
#include "common/ascii_case.h"
#include "common/on_failure.h"
#include "macsim/arbitration.h"
#include "macsim/basics.h"
#include "macsim/file_ops.h"
#include "macsim/plist_out.h"
#include "macsim/processes.h"
#include "macsim/standin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <iostream>
#include <unistd.h>

namespace macsim {

namespace {

// A single-file image is this magic, the header's length (8 decimal digits and
// a line feed), the header as JSON, then the sealed volume. A sparse bundle
// keeps the header in its "token" file and the sealed volume cut into bands.
const std::string imageMagic = "MSIMUDIF\n";
// Each band file holds up to 8 MiB of the sealed stream, and the last may be shorter. For example,
// a 20 MiB sealed file gives bands 0, 1 and 2 of 8, 8 and 4 MiB.
constexpr std::uint64_t bandSize = 8 * 1024 * 1024;

// Everything needed to reopen the image besides the password: the volume's name and UUID, the
// advertised size in bytes, and the keybag holding the wrapped volume key.
struct ImageHeader {
    std::string volumeName;
    std::string volumeUUID;
    std::uint64_t size = 0;
    Keybag keybag;
};

// The field names and format tag written here are exactly those decodeHeader requires.
std::string encodeHeader(const ImageHeader& header)
{
    nlohmann::json j = {{"format", "macsim-image-1"}, {"volumeName", header.volumeName},
        {"volumeUUID", header.volumeUUID}, {"size", header.size},
        {"keybag",
            {{"salt", header.keybag.salt}, {"iterations", header.keybag.iterations}, {"nonce", header.keybag.nonce},
                {"wrapped", header.keybag.wrapped}}}};
    return j.dump();
}

// A missing field or wrong JSON type raises a json exception, which becomes the same
// not-recognized error as a wrong format tag. Callers therefore see one message for every
// malformed header.
ImageHeader decodeHeader(const std::string& text)
{
    try {
        auto j = nlohmann::json::parse(text);
        if (j.at("format") != "macsim-image-1")
            throw ToolError("hdiutil: attach failed - image not recognized");
        ImageHeader header;
        j.at("volumeName").get_to(header.volumeName);
        j.at("volumeUUID").get_to(header.volumeUUID);
        j.at("size").get_to(header.size);
        const auto& k = j.at("keybag");
        k.at("salt").get_to(header.keybag.salt);
        k.at("iterations").get_to(header.keybag.iterations);
        k.at("nonce").get_to(header.keybag.nonce);
        k.at("wrapped").get_to(header.keybag.wrapped);
        return header;
    } catch (const nlohmann::json::exception&) {
        throw ToolError("hdiutil: attach failed - image not recognized");
    }
}

// The same string is passed when wrapping, unwrapping, sealing and opening, so it must be built
// identically each time.
std::string imageContext(const ImageHeader& header)
{
    return "image " + header.volumeUUID;
}

// The length is zero-padded to 8 digits, which keeps the prefix at a fixed 18 bytes. A 200-byte
// JSON gives the magic, "00000200" and a line feed, then the JSON.
std::string framedHeader(const ImageHeader& header)
{
    std::string json = encodeHeader(header);
    char length[16];
    std::snprintf(length, sizeof length, "%08zu\n", json.size());
    return imageMagic + length + json;
}

// Reads the header of either form; for a single file also where the sealed part starts.
ImageHeader readHeader(const std::string& path, bool bundle, std::uint64_t& sealedOffset)
{
    // A bundle's token holds only the JSON, so its joined bands start with sealed data at offset
    // 0.
    if (bundle) {
        sealedOffset = 0;
        return decodeHeader(readFile(path + "/token"));
    }
    // Magic plus eight digits and a line feed: the fixed 18-byte prefix framedHeader writes.
    std::string prefix(imageMagic.size() + 9, '\0');
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen())
        throw ToolError(std::string("hdiutil: attach failed - ") + std::strerror(errno));
    ssize_t count = ::read(fd.get(), prefix.data(), prefix.size());
    if (count != static_cast<ssize_t>(prefix.size()) || prefix.compare(0, imageMagic.size(), imageMagic) != 0)
        throw ToolError("hdiutil: attach failed - image not recognized");
    // strtoul stops at the line feed. A non-numeric length parses as 0, which leads to an empty
    // JSON read that decodeHeader rejects.
    std::size_t length = std::strtoul(prefix.c_str() + imageMagic.size(), nullptr, 10);
    // The read is capped at 1 MiB (1 << 20), and a single read must return the whole header or the
    // image is rejected.
    std::string json(std::min<std::size_t>(length, 1 << 20), '\0');
    count = ::read(fd.get(), json.data(), json.size());
    fd.close();
    if (count != static_cast<ssize_t>(json.size()))
        throw ToolError("hdiutil: attach failed - image not recognized");
    // Sealed data begins right after the header: 18 + 200 = 218 for a 200-byte JSON.
    sealedOffset = prefix.size() + json.size();
    return decodeHeader(json);
}

// The sparse bundle's Info.plist, recording the band size and the image size in bytes. create
// writes it both as Info.plist and as Info.bckup.
std::string bundleInfoPlist(std::uint64_t size)
{
    return toXml(Plist::Dictionary {
        {"CFBundleInfoDictionaryVersion", "6.0"},
        {"band-size", bandSize},
        {"bundle-backingstore-version", 2},
        {"diskimage-bundle-type", "com.apple.diskimage.sparsebundle"},
        {"size", size},
    });
}

// Cuts a sealed file into numbered bands (hexadecimal names, as a Mac names them).
void writeBands(const std::string& sealed, const std::string& bandsDirectory)
{
    // Band names are unpadded hexadecimal indexes, so index 10 is named "a". The whole sealed file
    // is held in memory while it is cut.
    makeDirectories(bandsDirectory);
    std::string bytes = readFile(sealed);
    std::uint64_t index = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += bandSize, ++index) {
        char name[32];
        std::snprintf(name, sizeof name, "%llx", static_cast<unsigned long long>(index));
        writeFileAtomically(bandsDirectory + "/" + name, bytes.substr(offset, bandSize));
    }
}

// Reads bands 0, 1, 2 and onward until the first missing name, so the stream ends at any gap; an
// empty directory gives an empty file. The output is written with mode 0600.
void joinBands(const std::string& bandsDirectory, const std::string& output)
{
    std::string bytes;
    for (std::uint64_t index = 0;; ++index) {
        char name[32];
        std::snprintf(name, sizeof name, "%llx", static_cast<unsigned long long>(index));
        std::string band = bandsDirectory + "/" + name;
        if (!pathExists(band))
            break;
        bytes += readFile(band);
    }
    writeFileAtomically(output, bytes, 0600);
}

// Writes the volume tree into the image, replacing what was there only once
// the new contents are complete.
void storeContents(const std::string& path, bool bundle, const ImageHeader& header, const SecretBytes& key,
    const std::string& tree, const std::string& scratch)
{
    // The new sealed file is written beside the image with the framed header as its start, then
    // renamed over it, so the old image stays whole until the new one is complete.
    if (!bundle) {
        std::string temporary = path + ".macsim-tmp";
        sealTree(tree, key, imageContext(header), temporary, framedHeader(header));
        if (std::rename(temporary.c_str(), path.c_str()) != 0)
            throw ToolError(errnoText(path, errno));
        return;
    }
    // For a bundle the header lives in token, so the sealed stream goes to scratch unframed.
    std::string sealed = scratch + "/sealed";
    sealTree(tree, key, imageContext(header), sealed);
    std::string fresh = path + "/bands.new";
    std::string old = path + "/bands.old";
    // Leftovers from an earlier interrupted store are cleared before these names are reused.
    removeTree(fresh);
    removeTree(old);
    writeBands(sealed, fresh);
    ::remove(sealed.c_str());
    // Swapped by two renames: the current bands go to bands.old, then bands.new takes their place.
    // The old bands are deleted only after the new ones are in place.
    if (pathExists(path + "/bands") && std::rename((path + "/bands").c_str(), old.c_str()) != 0)
        throw ToolError(errnoText(path, errno));
    if (std::rename(fresh.c_str(), (path + "/bands").c_str()) != 0)
        throw ToolError(errnoText(path, errno));
    removeTree(old);
}

// Options may come in any order after the verb, and exactly one path is accepted. Checks run in a
// fixed order (path, size, filesystem, encryption, password, type, existence, parent directory),
// and the first failure decides the message.
void create(Invocation& call, Machine& machine)
{
    const auto& arguments = call.arguments;
    std::string size;
    std::string filesystem;
    std::string volumeName = "untitled";
    std::string encryption;
    std::string type;
    bool standardInput = false;
    std::string path;
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        // value consumes the next argument by advancing index, so the loop skips it.
        auto value = [&]() -> const std::string& {
            if (index + 1 >= arguments.size())
                throw ToolError("hdiutil: create: " + word + " requires an argument");
            return arguments[++index];
        };
        if (word == "-size")
            size = value();
        else if (word == "-fs")
            filesystem = value();
        else if (word == "-volname")
            volumeName = value();
        else if (word == "-encryption")
            encryption = value();
        else if (word == "-type")
            type = value();
        else if (word == "-stdinpass")
            standardInput = true;
        else if (!word.empty() && word[0] == '-')
            throw ToolError("hdiutil: create: option not provided: " + word);
        else if (path.empty())
            path = word;
        else
            throw ToolError("hdiutil: create: only one image path may be given");
    }
    if (path.empty())
        throw ToolError("hdiutil: create: an image path is required");
    if (size.empty())
        throw ToolError("hdiutil: create: -size is required");
    std::uint64_t bytes = 0;
    try {
        bytes = parseSize(size);
    } catch (const ToolError&) {
        throw ToolError("hdiutil: create failed - Invalid argument");
    }
    // Sizes under 1 MiB get the same message as an unparsable size.
    if (bytes < 1024 * 1024)
        throw ToolError("hdiutil: create failed - Invalid argument");
    if (filesystem != "APFS")
        throw ToolError("hdiutil: create: macsim provides APFS images only");
    // Only AES-256 and AES-128 pass; which one was given is not stored in the header.
    if (encryption != "AES-256" && encryption != "AES-128")
        throw ToolError("hdiutil: create: macsim provides encrypted images only");
    // The password must come from standard input and be non-empty.
    if (!standardInput || !call.input || call.input->empty())
        throw ToolError("hdiutil: create failed - Authentication error");
    // An absent -type or UDIF gives a single file; SPARSEBUNDLE gives a directory.
    bool bundle = type == "SPARSEBUNDLE";
    if (!type.empty() && !bundle && type != "UDIF")
        throw ToolError("hdiutil: create: image type not provided: " + type);
    // The Mac appends the format's extension when the name lacks it.
    const std::string extension = bundle ? ".sparsebundle" : ".dmg";
    // Case is ignored, so "disk.DMG" keeps its name while "disk" becomes "disk.dmg".
    if (!ferrolatch::endsWithIgnoringASCIICase(path, extension))
        path += extension;
    if (pathExists(path))
        throw ToolError("hdiutil: create failed - File exists");
    auto slash = path.find_last_of('/');
    // The parent of path: "." for a bare name, "/" for a name such as "/x.dmg".
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!isDirectory(parent))
        throw ToolError("hdiutil: create failed - No such file or directory");

    ImageHeader header;
    header.volumeName = volumeName;
    header.volumeUUID = randomUUID();
    header.size = bytes;
    SecretBytes key = newVolumeKey();
    // The header already carries its UUID, so the wrapping context matches the one attach rebuilds
    // from the stored header.
    header.keybag = wrapKey(key, *call.input, imageContext(header));

    // The scratch store is named after the new UUID and holds the empty root that becomes the
    // volume's first tree.
    std::string scratch = machine.sysroot().volumeStore("create-" + header.volumeUUID);
    // chmod then sets the root to 0755 exactly, whatever the umask.
    makeDirectories(scratch + "/root", 0700);
    ::chmod((scratch + "/root").c_str(), 0755);
    {
        // On an exception the scratch tree is removed here; on success it is removed after the
        // block.
        auto removeScratch = ferrolatch::onFailure([&] { removeTree(scratch); });
        // The bundle's metadata files and token are written before storeContents adds the bands.
        if (bundle) {
            makeDirectories(path);
            std::string info = bundleInfoPlist(bytes);
            writeFileAtomically(path + "/Info.plist", info);
            writeFileAtomically(path + "/Info.bckup", info);
            writeFileAtomically(path + "/token", encodeHeader(header));
        }
        storeContents(path, bundle, header, key, scratch + "/root", scratch);
    }
    removeTree(scratch);
    std::cout << "created: " << path << "\n";
}

// The image's volume is attached already, from this image or from a copy of
// it (which carries the same volume, whose store and key the two would share).
bool volumeAttached(Machine& machine, const std::string& uuid)
{
    // Matches by volume UUID among visible containers only, so a copy of an image (same UUID) is
    // refused while its twin is attached.
    for (const Container& container : machine.state().containers) {
        for (const Volume& volume : container.volumes) {
            if (volume.uuid == uuid && machine.visible(container))
                return true;
        }
    }
    return false;
}

// Compares device and inode so that different paths to one file match. If either stat fails, it
// falls back to comparing the strings.
bool sameFile(const std::string& first, const std::string& second)
{
    struct stat a {};
    struct stat b {};
    if (::stat(first.c_str(), &a) != 0 || ::stat(second.c_str(), &b) != 0)
        return first == second;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The container and volume of this very image when it is attached.
std::optional<std::pair<Container*, Volume*>> existingAttachment(Machine& machine, const std::string& image)
{
    // Only visible containers that have an image-backed store disk and at least one volume are
    // considered; the first volume is returned.
    for (Container& container : machine.state().containers) {
        Disk* disk = machine.storeDisk(container);
        if (!disk || disk->image.empty() || !machine.visible(container) || container.volumes.empty())
            continue;
        if (sameFile(disk->image, image))
            return std::pair {&container, &container.volumes.front()};
    }
    return std::nullopt;
}

// The image as a Mac shows it: a virtual whole disk with one APFS partition,
// the container on it and the image's volume, not yet unsealed.
std::pair<Container*, Volume*> addImageDisk(Machine& machine, const std::string& image, const ImageHeader& header)
{
    // Takes two numbers from freeNumber, one for the whole disk and one for the container disk;
    // the container's store is slice 1 of the image disk. The returned pointers point into
    // state.containers and are invalidated by a later push_back or erase there.
    State& state = machine.state();
    Disk disk;
    disk.number = machine.freeNumber();
    disk.media = "Apple Disk Image";
    disk.size = header.size;
    disk.bus = "Disk Image";
    disk.tree = "IODeviceTree:/arm-io/disk-images/" + diskName(disk.number);
    disk.isVirtual = true;
    disk.scheme = "GUID_partition_scheme";
    // The partition is the image size less 40960 bytes, or the full size when the image is no
    // larger than that. For example, a 1 MiB image gives 1007616.
    disk.partitions = {{1, "Apple_APFS", "", header.size > 40960 ? header.size - 40960 : header.size, randomUUID()}};
    disk.image = image;
    state.disks.push_back(disk);
    Container container;
    container.number = machine.freeNumber();
    container.uuid = randomUUID();
    container.store = diskName(disk.number, 1);
    Volume volume;
    volume.slice = 1;
    volume.uuid = header.volumeUUID;
    volume.name = header.volumeName;
    container.volumes.push_back(volume);
    state.containers.push_back(container);
    Container& added = state.containers.back();
    return {&added, &added.volumes.back()};
}

// The entities a Mac reports for an APFS image: the partition scheme, its
// APFS partition, the container disk synthesized on it and the volume.
void printAttachment(const Disk& disk, const Container& container, const Volume& volume, bool plist)
{
    // With -plist, one system-entities array lists the scheme, partition, container disk and
    // volume, with mount-point only when the volume is mounted. Otherwise four tab-separated lines
    // are printed in the same order.
    const std::string apfsPartition = "7C3457EF-0000-11AA-AA11-00306543ECAC";
    const std::string apfsContainer = "EF57347C-0000-11AA-AA11-00306543ECAC";
    const std::string apfsVolume = "41504653-0000-11AA-AA11-00306543ECAC";
    std::string scheme = "/dev/" + diskName(disk.number);
    std::string partition = "/dev/" + diskName(disk.number, 1);
    std::string containerDisk = "/dev/" + diskName(container.number);
    std::string device = "/dev/" + Machine::device(container, volume);
    if (plist) {
        Plist::Dictionary volumeEntity {{"content-hint", apfsVolume}, {"dev-entry", device},
            {"potentially-mountable", true}, {"unmapped-content-hint", apfsVolume}, {"volume-kind", "apfs"}};
        if (volume.mounted)
            volumeEntity.emplace("mount-point", volume.mountPoint);
        std::cout << toXml(Plist::Dictionary {{"system-entities",
            Plist::Array {
                Plist::Dictionary {{"content-hint", "GUID_partition_scheme"}, {"dev-entry", scheme},
                    {"potentially-mountable", false}, {"unmapped-content-hint", "GUID_partition_scheme"}},
                Plist::Dictionary {{"content-hint", "Apple_APFS"}, {"dev-entry", partition},
                    {"potentially-mountable", false}, {"unmapped-content-hint", apfsPartition}},
                Plist::Dictionary {{"content-hint", apfsContainer}, {"dev-entry", containerDisk},
                    {"potentially-mountable", false}, {"unmapped-content-hint", apfsContainer}},
                volumeEntity,
            }}});
    } else {
        // Columns as hdiutil pads them: the hint is cut to 31 characters.
        auto line = [](const std::string& entry, const std::string& hint, const std::string& mountPoint) {
            std::string padded = entry;
            // The device column is padded to at least 20 characters, and longer entries are kept
            // whole. For example, "/dev/disk4" gets 10 spaces.
            padded.resize(std::max<std::size_t>(padded.size(), 20), ' ');
            std::string cut = hint.substr(0, 31);
            cut.resize(31, ' ');
            return padded + "\t" + cut + "\t" + mountPoint + "\n";
        };
        std::cout << line(scheme, "GUID_partition_scheme", "") << line(partition, "Apple_APFS", "")
                  << line(containerDisk, apfsContainer, "")
                  << line(device, apfsVolume, volume.mounted ? volume.mountPoint : "");
    }
}

// The last non-option word is taken as the path. Lookup uses the canonical path, so different
// names for one image find the same attachment.
void attach(Invocation& call, Machine& machine)
{
    const auto& arguments = call.arguments;
    bool plist = false;
    bool browsable = true;
    bool standardInput = false;
    std::string path;
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        if (word == "-plist")
            plist = true;
        else if (word == "-nobrowse")
            browsable = false;
        else if (word == "-stdinpass")
            standardInput = true;
        else if (!word.empty() && word[0] == '-')
            throw ToolError("hdiutil: attach: option not provided: " + word);
        else
            path = word;
    }
    if (path.empty())
        throw ToolError("hdiutil: attach: an image path is required");
    std::string canonical = canonicalPath(path);
    if (canonical.empty())
        throw ToolError("hdiutil: attach failed - No such file or directory");
    // A directory is read as a sparse bundle, anything else as a single file.
    bool bundle = isDirectory(canonical);
    std::uint64_t offset = 0;
    // The header is read before the attachment check, so an unreadable image fails even when
    // attached.
    ImageHeader header = readHeader(canonical, bundle, offset);
    // As on a Mac, attaching an attached image gives its attachment again,
    // mounted if it had been unmounted.
    if (auto existing = existingAttachment(machine, canonical)) {
        auto [container, volume] = *existing;
        // Re-attaching asks for no password: the existing container and volume are reused.
        if (!volume->mounted)
            machine.mountIfApproved(*container, *volume, browsable);
        printAttachment(*machine.storeDisk(*container), *container, *volume, plist);
        return;
    }
    // Another visible attachment with this volume UUID, such as a copy of this image, is refused.
    if (volumeAttached(machine, header.volumeUUID))
        throw ToolError("hdiutil: attach failed - Resource temporarily unavailable");
    if (!standardInput || !call.input)
        throw ToolError("hdiutil: attach failed - Authentication error");
    // A wrong password yields no key and the same authentication error as a missing password.
    auto key = unwrapKey(header.keybag, *call.input, imageContext(header));
    if (!key)
        throw ToolError("hdiutil: attach failed - Authentication error");

    auto [container, volume] = addImageDisk(machine, canonical, header);
    std::string store = machine.sysroot().volumeStore(volume->uuid);
    // Any store left under this UUID is cleared before reuse.
    removeTree(store);
    makeDirectories(store, 0700);
    std::string sealed = canonical;
    if (bundle) {
        // A bundle's bands are joined into a temporary file inside the store, which is opened at
        // offset 0.
        sealed = store + "/joined";
        joinBands(canonical + "/bands", sealed);
    }
    try {
        // Any ToolError while opening is reported as corrupt data, and the store is removed.
        openTree(sealed, *key, imageContext(header), machine.dataDirectory(*volume), offset);
    } catch (const ToolError&) {
        removeTree(store);
        throw ToolError("hdiutil: attach failed - image data is corrupt");
    }
    // The joined copy is deleted once its tree is in the data directory.
    if (bundle)
        ::remove(sealed.c_str());
    // The key is kept under the volume UUID so detach can reseal without the password.
    writeKey(machine.sysroot(), volume->uuid, *key);
    // A new disk: the sessions see it first, and a dissenter keeps it unmounted.
    peekSessions(machine.sysroot(), {Machine::device(*container, *volume), volume->uuid});
    machine.mountIfApproved(*container, *volume, browsable);
    printAttachment(*machine.storeDisk(*container), *container, *volume, plist);
}

// Takes one device name that machine.find resolves. A disk with no image goes to machine.detach.
// For an image disk, each volume is resealed into its image before any state, store or key file is
// removed.
void detach(Invocation& call, Machine& machine)
{
    const auto& arguments = call.arguments;
    if (arguments.size() != 2)
        throw ToolError("hdiutil: detach: exactly one device is required");
    auto target = machine.find(arguments[1]);
    if (!target)
        throw ToolError("hdiutil: detach failed - No such file or directory");
    Disk& disk = *target->disk;
    std::string name = diskName(disk.number);
    if (disk.image.empty()) {
        machine.detach(disk);
        std::cout << "\"" << name << "\" ejected.\n";
        return;
    }
    State& state = machine.state();
    auto container = std::find_if(state.containers.begin(), state.containers.end(),
        [&](const Container& candidate) { return machine.storeDisk(candidate) == &disk; });
    if (container != state.containers.end()) {
        for (Volume& volume : container->volumes) {
            // All mounted volumes are checked for users before any is resealed, so a busy volume
            // stops the eject with nothing changed.
            if (volume.mounted && processUsing(volume.mountPoint))
                throw ToolError("hdiutil: couldn't unmount \"" + name + "\" - Resource busy");
        }
        bool bundle = isDirectory(disk.image);
        for (Volume& volume : container->volumes) {
            std::uint64_t offset = 0;
            // The header is reread so resealing keeps the image's UUID, size and keybag; the key
            // comes from the stored key file, not a password.
            ImageHeader header = readHeader(disk.image, bundle, offset);
            SecretBytes key = readKey(machine.sysroot(), volume.uuid);
            // A mounted volume is sealed from its mount point, an unmounted one from its data
            // directory.
            std::string tree = volume.mounted ? volume.mountPoint : machine.dataDirectory(volume);
            std::string store = machine.sysroot().volumeStore(volume.uuid);
            // Resealing completes before the tree is removed, so a failed reseal throws with the
            // tree still in place.
            storeContents(disk.image, bundle, header, key, tree, store);
            removeTree(tree);
            if (volume.mounted)
                postVolumeChange(machine.sysroot(), VolumeChange::Unmounted, volume.mountPoint);
            dropClaim(machine.sysroot(), Machine::device(*container, volume));
            removeTree(store);
            ::remove(machine.sysroot().keyFile(volume.uuid).c_str());
        }
        // Erased only after every volume is stored; erasing invalidates pointers into
        // state.containers.
        state.containers.erase(container);
    }
    // The number is copied first because disk refers to an element that remove_if may overwrite.
    int number = disk.number;
    state.disks.erase(std::remove_if(state.disks.begin(), state.disks.end(),
                          [&](const Disk& candidate) { return candidate.number == number; }),
        state.disks.end());
    std::cout << "\"" << name << "\" ejected.\n";
}

}

// The verb is the first argument, and eject behaves exactly like detach. With no arguments, the
// error names an empty verb.
void runHdiutil(Invocation& call, Machine& machine)
{
    const std::string verb = call.arguments.empty() ? std::string() : call.arguments[0];
    if (verb == "create")
        create(call, machine);
    else if (verb == "attach")
        attach(call, machine);
    else if (verb == "detach" || verb == "eject")
        detach(call, machine);
    else
        throw ToolError("hdiutil: unknown verb \"" + verb + "\"");
}

}
