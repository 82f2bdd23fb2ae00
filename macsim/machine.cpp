/*
 * Models the disks, APFS containers and volumes of a simulated Mac and gives each state change a
 * matching effect on the host filesystem. A volume's files live in a per-UUID store as a data
 * directory. Mounting renames that directory to a mount point under the volumes directory, and
 * unmounting renames it back. Locking seals the files into one file and deletes the plaintext and
 * the stored key. find resolves disk names, UUIDs and paths among attached disks only, while
 * attach, detach and erase drive whole-disk flows that consult arbitration sessions and claims.
 */
#include "macsim/machine.h"

#include "macsim/arbitration.h"
#include "macsim/basics.h"
#include "macsim/file_ops.h"
#include "macsim/processes.h"

#include "common/on_failure.h"
#include "common/uuid_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

namespace macsim {

namespace {

// Upper bound on the EFI partition erase creates; erase uses the smaller of this and an eighth of
// the disk.
constexpr std::uint64_t efiSize = 209715200;

void moveDirectory(const std::string& from, const std::string& to)
{
    // Every failure, including a move across filesystems that rename refuses, becomes a ToolError
    // naming the destination.
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw ToolError(errnoText(to, errno));
}

}

SecretBytes readKey(const Sysroot& sysroot, const std::string& uuid)
{
    // The buffer has exactly volumeKeySize bytes, and readFileExactly fills it from the volume's
    // key file.
    SecretBytes key(volumeKeySize);
    readFileExactly(sysroot.keyFile(uuid), key.mutableBytes());
    return key;
}

void writeKey(const Sysroot& sysroot, const std::string& uuid, const SecretBytes& key)
{
    // keyFile with an empty UUID is taken as the key directory plus one trailing character, which
    // pop_back drops. The directory is created owner-only before the key is written atomically
    // with mode 0600.
    std::string directory = sysroot.keyFile("");
    directory.pop_back();
    makeDirectories(directory, 0700);
    writeFileAtomically(sysroot.keyFile(uuid), key.bytes(), 0600);
}

std::string Machine::device(const Container& container, const Volume& volume)
{
    // Combines the container's number with the volume's slice, in the same scheme as store names
    // such as "disk0s1".
    return diskName(container.number, volume.slice);
}

Disk* Machine::disk(int number)
{
    // Linear search by number that also matches detached disks; callers check attached themselves.
    for (Disk& candidate : m_state.disks) {
        if (candidate.number == number)
            return &candidate;
    }
    return nullptr;
}

Disk* Machine::storeDisk(const Container& container)
{
    // A container's store names the partition behind it, and only its disk number is used. An
    // unparseable store gives null.
    DiskName name;
    if (!parseDiskName(container.store, name))
        return nullptr;
    return disk(name.disk);
}

bool Machine::visible(const Container& container)
{
    Disk* store = storeDisk(container);
    // A container is visible only when its backing disk exists and is attached.
    return store && store->attached;
}

int Machine::freeNumber() const
{
    // Disks and containers draw from one number space, so device names never clash. For example,
    // disks 0 and 1 with containers 1, 2 and 3 give 4.
    std::set<int> used;
    for (const Disk& disk : m_state.disks)
        used.insert(disk.number);
    for (const Container& container : m_state.containers)
        used.insert(container.number);
    int number = 0;
    while (used.count(number))
        ++number;
    return number;
}

std::optional<Target> Machine::find(const std::string& text)
{
    DiskName name;
    // Disk names are tried first, then UUIDs, then absolute paths.
    if (parseDiskName(text, name)) {
        for (Container& container : m_state.containers) {
            // A number held by a visible container names that container. An unknown slice ends the
            // search there instead of falling through to a physical disk with the same number.
            if (container.number != name.disk || !visible(container))
                continue;
            if (!name.slice)
                return Target {Target::Kind::ContainerDisk, storeDisk(container), nullptr, &container, nullptr};
            for (Volume& volume : container.volumes) {
                if (volume.slice == name.slice)
                    return Target {Target::Kind::Volume, storeDisk(container), nullptr, &container, &volume};
            }
            return std::nullopt;
        }
        // Otherwise the number must name an attached disk, and the slice must name one of its
        // partitions.
        Disk* found = disk(name.disk);
        if (!found || !found->attached)
            return std::nullopt;
        if (!name.slice)
            return Target {Target::Kind::WholeDisk, found, nullptr, nullptr, nullptr};
        for (Partition& partition : found->partitions) {
            if (partition.slice == name.slice)
                return Target {Target::Kind::Partition, found, &partition, nullptr, nullptr};
        }
        return std::nullopt;
    }
    // A volume or partition UUID names it too, in either letter case, as on a Mac.
    if (auto uuid = ferrolatch::uuidBytesFromText(text)) {
        // Volumes in visible containers are searched before partitions of attached disks, so a
        // UUID found in both resolves to the volume.
        for (Container& container : m_state.containers) {
            if (!visible(container))
                continue;
            for (Volume& volume : container.volumes)
                if (ferrolatch::uuidBytesFromText(volume.uuid) == uuid)
                    return Target {Target::Kind::Volume, storeDisk(container), nullptr, &container, &volume};
        }
        for (Disk& disk : m_state.disks) {
            if (!disk.attached)
                continue;
            for (Partition& partition : disk.partitions)
                if (ferrolatch::uuidBytesFromText(partition.uuid) == uuid)
                    return Target {Target::Kind::Partition, &disk, &partition, nullptr, nullptr};
        }
        return std::nullopt;
    }
    // Relative paths and device-node paths name nothing here.
    if (text.empty() || text.front() != '/' || startsWith(text, "/dev/"))
        return std::nullopt;
    // A path names the mounted volume it lies on; the host's own tree is the
    // internal root volume.
    std::string path = canonicalPath(text);
    // An empty canonical path names nothing.
    if (path.empty())
        return std::nullopt;
    Target best;
    std::size_t bestLength = 0;
    // The longest mount point containing the path wins. With "/" and "/Volumes/Data" mounted,
    // "/Volumes/Data/x" resolves to the latter, and "/etc" resolves to the root volume.
    for (Container& container : m_state.containers) {
        if (!visible(container))
            continue;
        for (Volume& volume : container.volumes) {
            if (!volume.mounted)
                continue;
            const std::string& mount = volume.mountPoint;
            // The separator check keeps "/Volumes/Data2" from counting as inside "/Volumes/Data".
            bool inside = mount == "/" || path == mount
                || (path.size() > mount.size() && startsWith(path, mount) && path[mount.size()] == '/');
            if (inside && (mount.size() > bestLength || !best.volume)) {
                best = Target {Target::Kind::Volume, storeDisk(container), nullptr, &container, &volume};
                bestLength = mount.size();
            }
        }
    }
    if (!best.volume)
        return std::nullopt;
    return best;
}

std::string Machine::allocateMountPoint(const std::string& name) const
{
    // A Mac shows "/" in a volume name as ":" in its mount point.
    std::string safe = name;
    std::replace(safe.begin(), safe.end(), '/', ':');
    // These two would otherwise name the volumes directory itself or its parent.
    if (safe == "." || safe == "..")
        safe = "Untitled";
    std::string base = m_sysroot.volumesDirectory() + "/" + safe;
    std::string candidate = base;
    // Numeric suffixes are appended until the path is free. For example, "Data" becomes "Data 1"
    // if "Data" exists, then "Data 2".
    for (int suffix = 1; pathExists(candidate); ++suffix)
        candidate = base + " " + std::to_string(suffix);
    return candidate;
}

void Machine::refuseIfBusy(const Volume& volume, const std::string& message) const
{
    // Unmounted and system volumes never count as busy. Otherwise the process that processUsing
    // reports is named in the error.
    if (!volume.mounted || volume.system)
        return;
    if (auto user = processUsing(volume.mountPoint)) {
        throw ToolError(message + ": dissented by PID " + std::to_string(user->pid) + " (" + user->executable + ")");
    }
}

void Machine::mount(Volume& volume, bool browsable)
{
    // The state is updated only after the rename succeeds, so a failed move leaves the volume
    // recorded as unmounted.
    std::string mountPoint = allocateMountPoint(volume.name);
    makeDirectories(m_sysroot.volumesDirectory());
    moveDirectory(dataDirectory(volume), mountPoint);
    volume.mounted = true;
    volume.mountPoint = mountPoint;
    volume.browsable = browsable;
    postVolumeChange(m_sysroot, VolumeChange::Mounted, mountPoint);
}

bool Machine::mountIfApproved(Container& container, Volume& volume, bool browsable)
{
    // A non-empty dissent means at least one session refused, and nothing is moved.
    if (mountDissent(m_sysroot, {device(container, volume), volume.uuid}))
        return false;
    mount(volume, browsable);
    return true;
}

void Machine::requireMountApproval(Container& container, Volume& volume, const std::string& failure)
{
    if (auto dissent = mountDissent(m_sysroot, {device(container, volume), volume.uuid}))
        throw ToolError(failure + ": " + *dissent);
}

void Machine::rename(Volume& volume, const std::string& name)
{
    // The name changes even when the volume is unmounted. Its own current mount point still
    // exists, so renaming mounted "Data" to "Data" yields "Data 1".
    volume.name = name;
    if (!volume.mounted)
        return;
    std::string mountPoint = allocateMountPoint(name);
    moveDirectory(volume.mountPoint, mountPoint);
    volume.mountPoint = mountPoint;
    postVolumeChange(m_sysroot, VolumeChange::Renamed, mountPoint);
}

void Machine::unmount(Container& container, Volume& volume, bool force)
{
    if (!force)
        refuseIfBusy(volume,
            "Volume " + volume.name + " on " + device(container, volume) + " failed to unmount");
    // Whatever sits at the data directory is cleared first so the rename back onto that path can
    // succeed. The old mount point is kept for the notification.
    removeTree(dataDirectory(volume));
    moveDirectory(volume.mountPoint, dataDirectory(volume));
    std::string mountPoint = volume.mountPoint;
    volume.mounted = false;
    volume.mountPoint.clear();
    postVolumeChange(m_sysroot, VolumeChange::Unmounted, mountPoint);
}

void Machine::lock(Container& container, Volume& volume, bool force)
{
    if (!force)
        refuseIfBusy(volume, "Error locking APFS Volume " + device(container, volume));
    // readKey runs before anything changes, so a volume without a key file fails with its files
    // intact.
    SecretBytes key = readKey(m_sysroot, volume.uuid);
    std::string source = volume.mounted ? volume.mountPoint : dataDirectory(volume);
    // Sealing goes to a temporary file renamed into place, so the sealed name never holds a
    // partial result. Plaintext and key are deleted only after that rename.
    std::string temporary = sealedFile(volume) + ".tmp";
    sealTree(source, key, volume.uuid, temporary);
    moveDirectory(temporary, sealedFile(volume));
    removeTree(source);
    ::remove(m_sysroot.keyFile(volume.uuid).c_str());
    bool wasMounted = volume.mounted;
    volume.locked = true;
    volume.mounted = false;
    // The notification still names the mount point, which is cleared only afterwards.
    if (wasMounted)
        postVolumeChange(m_sysroot, VolumeChange::Unmounted, volume.mountPoint);
    volume.mountPoint.clear();
}

SecretBytes Machine::volumeKey(Container& container, const Volume& volume, const SecretBytes& password,
    const std::string& failure) const
{
    if (!volume.keybag)
        throw ToolError("macsim: volume " + device(container, volume) + " has no keybag");
    // The keybag unwraps with the password and the volume UUID. A wrong password yields no key and
    // the "-69749" error.
    auto key = unwrapKey(*volume.keybag, password, volume.uuid);
    if (!key)
        throw ToolError(failure + " APFS Volume " + device(container, volume)
            + ": the passphrase is incorrect (-69749)");
    return std::move(*key);
}

void Machine::unlock(Container& container, Volume& volume, const SecretBytes& password)
{
    SecretBytes key = volumeKey(container, volume, password, "Error unlocking");
    // Asked before anything changes, so a dissented mount leaves the volume locked.
    requireMountApproval(container, volume, "Volume on " + device(container, volume) + " failed to mount");
    // Staging inside the volume's store keeps the final rename within one directory tree. Opening
    // into staging leaves the current data directory untouched if openTree throws.
    std::string staging = m_sysroot.volumeStore(volume.uuid) + "/unsealing";
    removeTree(staging);
    openTree(sealedFile(volume), key, volume.uuid, staging);
    removeTree(dataDirectory(volume));
    moveDirectory(staging, dataDirectory(volume));
    {
        // The sealed file stays the only copy until the volume is mounted, so
        // a failed mount leaves it locked and unlockable, with no plaintext.
        auto relock = ferrolatch::onFailure([&] {
            volume.locked = true;
            ferrolatch::disregardingFailure([&] { removeTree(dataDirectory(volume)); });
            ::remove(m_sysroot.keyFile(volume.uuid).c_str());
        });
        // The key file is written and the flag cleared inside the guarded block, so the relock
        // handler also undoes them.
        writeKey(m_sysroot, volume.uuid, key);
        volume.locked = false;
        mount(volume, true);
    }
    ::remove(sealedFile(volume).c_str());
}

bool Machine::opensKeybag(const Volume& volume, const SecretBytes& password) const
{
    // A volume without a keybag reports false instead of throwing.
    return volume.keybag && unwrapKey(*volume.keybag, password, volume.uuid).has_value();
}

void Machine::changePassphrase(Container& container, Volume& volume, const SecretBytes& oldPassword,
                               const SecretBytes& newPassword)
{
    SecretBytes key = volumeKey(container, volume, oldPassword, "Error changing the passphrase of");
    // Only the keybag is rewrapped; the key file, contents and locked flag stay as they were, so
    // this works on locked and unlocked volumes alike.
    volume.keybag = wrapKey(key, newPassword, volume.uuid);
}

Volume& Machine::addVolume(Container& container, const std::string& name, const SecretBytes* password,
    const std::string& hint)
{
    // The lowest free slice from 1 is picked. For example, slices 1, 2 and 4 give 3, and the
    // internal data container's slices 1–3, 5 and 6 give 4.
    std::set<int> slices;
    for (const Volume& volume : container.volumes)
        slices.insert(volume.slice);
    Volume volume;
    volume.slice = 1;
    while (slices.count(volume.slice))
        ++volume.slice;
    volume.uuid = randomUUID();
    volume.name = name;
    volume.hint = hint;
    makeDirectories(m_sysroot.volumeStore(volume.uuid), 0700);
    makeDirectories(dataDirectory(volume));
    // An encrypted volume gets a fresh key, wrapped under the password and also written to the key
    // file, so it starts out unlocked.
    if (password) {
        SecretBytes key = newVolumeKey();
        volume.encrypted = true;
        volume.keybag = wrapKey(key, *password, volume.uuid);
        writeKey(m_sysroot, volume.uuid, key);
    }
    // The copy in the vector is mounted so the flags land in the stored state. The returned
    // reference lasts only until container.volumes grows again.
    container.volumes.push_back(volume);
    Volume& added = container.volumes.back();
    mount(added, true);
    return added;
}

void Machine::destroyContainer(const Container& container)
{
    for (const Volume& volume : container.volumes) {
        // System volumes are left alone. For each other volume the mounted contents, the claim,
        // the store and the key file are removed.
        if (volume.system)
            continue;
        if (volume.mounted) {
            removeTree(volume.mountPoint);
            postVolumeChange(m_sysroot, VolumeChange::Unmounted, volume.mountPoint);
        }
        dropClaim(m_sysroot, device(container, volume));
        removeTree(m_sysroot.volumeStore(volume.uuid));
        ::remove(m_sysroot.keyFile(volume.uuid).c_str());
    }
}

void Machine::erase(Disk& target, const std::string& volumeName)
{
    std::string device = diskName(target.number);
    std::vector<Container> kept;
    std::vector<Container> doomed;
    for (const Container& container : m_state.containers)
        (storeDisk(container) == &target ? doomed : kept).push_back(container);
    // Every doomed volume is checked before anything is destroyed, so a system volume or a busy
    // mount refuses the erase with nothing changed.
    for (const Container& container : doomed) {
        for (const Volume& volume : container.volumes) {
            if (volume.system || (volume.mounted && processUsing(volume.mountPoint)))
                throw ToolError("Error: -69888: Couldn't unmount disk " + device);
        }
    }
    for (const Container& container : doomed)
        destroyContainer(container);
    m_state.containers = std::move(kept);

    // For a 1,000,000,000-byte disk, efi = min(efiSize, 125,000,000) = 125,000,000, and APFS gets
    // 1,000,000,000 − 125,000,000 − 40,960 = 874,959,040. A disk too small for the overhead gets
    // an APFS size of 0.
    std::uint64_t efi = std::min(efiSize, target.size / 8);
    std::uint64_t overhead = 2 * 20480;
    target.scheme = "GUID_partition_scheme";
    target.partitions = {
        {1, "EFI", "EFI", efi, randomUUID()},
        {2, "Apple_APFS", "", target.size > efi + overhead ? target.size - efi - overhead : 0, randomUUID()},
    };
    Container container;
    // The number is chosen after the doomed containers are gone, so the new container may reuse
    // one of their numbers. Its store is slice 2 of the target, the APFS partition.
    container.number = freeNumber();
    container.uuid = randomUUID();
    container.store = diskName(target.number, 2);
    m_state.containers.push_back(container);
    addVolume(m_state.containers.back(), volumeName, nullptr, "");
}

void Machine::detach(Disk& target)
{
    for (Container& container : m_state.containers) {
        if (storeDisk(container) != &target)
            continue;
        // Unlocked encrypted volumes are force-locked and the rest force-unmounted, so busy
        // processes cannot stop a detach.
        for (Volume& volume : container.volumes) {
            // Pulling a drive out discards its keys: unlocked volumes end up locked.
            if (volume.encrypted && !volume.locked)
                lock(container, volume, true);
            else if (volume.mounted)
                unmount(container, volume, true);
            // A claim ends with its disk.
            dropClaim(m_sysroot, device(container, volume));
        }
    }
    // The attached flag is cleared only after the loop, while storeDisk still matched the
    // containers.
    target.attached = false;
}

void Machine::attach(Disk& target)
{
    // Set first so the disk's containers are visible to lookups during the notifications below.
    target.attached = true;
    std::vector<std::pair<Container*, Volume*>> arrived;
    for (Container& container : m_state.containers) {
        if (storeDisk(container) != &target)
            continue;
        for (Volume& volume : container.volumes) {
            if (!volume.system)
                arrived.emplace_back(&container, &volume);
        }
    }
    // Every session sees every volume before any mount is decided, so a
    // claim taken at the peek is in place when the approvals are asked.
    for (auto [container, volume] : arrived)
        peekSessions(m_sysroot, {device(*container, *volume), volume->uuid});
    // Unencrypted unmounted volumes mount only with approval, keeping their previous browsable
    // flag. Locked encrypted volumes go to the password agent only when there is no
    // automatic-mount dissent and no claim.
    for (auto [container, volume] : arrived) {
        if (!volume->encrypted && !volume->mounted)
            mountIfApproved(*container, *volume, volume->browsable);
        else if (volume->encrypted && volume->locked && !automaticMountDissent(m_sysroot, ArbitratedVolume {device(*container, *volume), volume->uuid})
                 && !isClaimed(m_sysroot, device(*container, *volume)))
            // The system tries a locked volume too; only an approved attempt
            // on an unclaimed volume reaches the APFS agent's prompt.
            offerToPasswordAgent(m_sysroot, volume->uuid);
    }
}

void addInternalDisk(State& state)
{
    // Disk 0 is marked internal with three partitions. Containers 1, 2 and 3 sit on slices 1, 3
    // and 2 respectively.
    Disk internal;
    internal.number = 0;
    internal.media = "APPLE SSD AP0512Z";
    internal.size = 500277790720;
    internal.bus = "Apple Fabric";
    internal.tree = "IODeviceTree:/arm-io@10F00000/ans@8F400000/iop-ans-nub/AppleANS3NVMeController/NS_01@1";
    internal.internal = true;
    internal.scheme = "GUID_partition_scheme";
    internal.partitions = {
        {1, "Apple_APFS_ISC", "", 524288000, randomUUID()},
        {2, "Apple_APFS", "", 494384795648, randomUUID()},
        {3, "Apple_APFS_Recovery", "", 5368664064, randomUUID()},
    };
    state.disks.push_back(internal);

    // Every volume built here is a system volume, so erase refuses it and destroyContainer skips
    // it. Only a non-empty mount point counts as mounted.
    auto systemVolume = [](int slice, const std::string& name, const std::string& role, const std::string& mountPoint) {
        Volume volume;
        volume.slice = slice;
        volume.uuid = randomUUID();
        volume.name = name;
        volume.role = role;
        volume.system = true;
        volume.mounted = !mountPoint.empty();
        volume.mountPoint = mountPoint;
        return volume;
    };
    state.containers.push_back({1, randomUUID(), "disk0s1",
        {systemVolume(1, "iSCPreboot", "Preboot", ""), systemVolume(2, "xART", "xART", ""),
            systemVolume(3, "Hardware", "Hardware", "")}});
    state.containers.push_back({2, randomUUID(), "disk0s3", {systemVolume(1, "Recovery", "Recovery", "")}});
    // Only "Macintosh HD" is mounted, at "/", and it is what find returns for host paths outside
    // other mount points.
    state.containers.push_back({3, randomUUID(), "disk0s2",
        {systemVolume(1, "Macintosh HD", "System", "/"), systemVolume(2, "Preboot", "Preboot", ""),
            systemVolume(3, "Recovery", "Recovery", ""), systemVolume(5, "Data", "Data", ""),
            systemVolume(6, "VM", "VM", "")}});
}

}
