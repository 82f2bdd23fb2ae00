/*
 * Answers diskutil's verbs for the virtual Mac from the Machine's records of disks, partitions,
 * APFS containers and volumes. runDiskutil picks the verb from the Invocation's arguments. info,
 * list and apfs list build property lists from the records and print them as XML. The other verbs
 * check their arguments and the target's state, call a Machine method to make the change and print
 * diskutil-style progress lines. Every refusal is a ToolError with diskutil-style text, targets
 * are resolved through machine.find, and only containers that machine.visible admits are listed or
 * described.
 */
#include "macsim/basics.h"
#include "macsim/plist_out.h"
#include "macsim/processes.h"
#include "macsim/standin.h"

#include <algorithm>
#include <cctype>
#include <iostream>

namespace macsim {

namespace {

// The Content values written for APFS volumes and for APFS containers respectively.
const char* const apfsVolumeContent = "41504653-0000-11AA-AA11-00306543ECAC";
const char* const apfsContainerContent = "EF57347C-0000-11AA-AA11-00306543ECAC";

// [[noreturn]] lets callers follow it with code that assumes the target was found.
[[noreturn]] void notFound(const std::string& target)
{
    throw ToolError("Could not find disk: " + target);
}

// The container's store name, such as disk0s2, gives the slice to look up among the store disk's
// partitions. The result is null when the disk is missing, the name does not parse or no partition
// has that slice.
const Partition* storePartition(Machine& machine, const Container& container)
{
    DiskName name;
    Disk* disk = machine.storeDisk(container);
    if (!disk || !parseDiskName(container.store, name))
        return nullptr;
    for (const Partition& partition : disk->partitions) {
        if (partition.slice == name.slice)
            return &partition;
    }
    return nullptr;
}

// The store partition's size stands for every container and volume size reported below. With no
// store partition it is 0, so all those sizes read 0.
std::uint64_t storeSize(Machine& machine, const Container& container)
{
    const Partition* store = storePartition(machine, container);
    return store ? store->size : 0;
}

// Only a visible container counts. A partition whose container is not visible therefore shows no
// APFSContainerReference, and addVolume refuses it.
Container* containerOnStore(Machine& machine, const std::string& store)
{
    for (Container& container : machine.state().containers) {
        if (container.store == store && machine.visible(container))
            return &container;
    }
    return nullptr;
}

bool isImage(const Disk& disk)
{
    return !disk.image.empty();
}

// What every kind of disk shares: where it sits and what may be done to it.
Plist::Dictionary mediaKeys(const Disk& disk)
{
    // Every removable-looking key follows the internal flag. An internal disk reads Ejectable
    // false, SMART Verified and SolidState true; an external one reads the opposite, with SMART
    // Not Supported. Read-only disks report all three writable keys false.
    bool external = !disk.internal;
    bool writable = !disk.readOnly;
    return {
        {"AESHardware", false},
        {"Bootable", false},
        {"BusProtocol", disk.bus},
        {"CanBeMadeBootable", false},
        {"CanBeMadeBootableRequiresDestroy", false},
        {"DeviceBlockSize", 512},
        {"Ejectable", external},
        {"EjectableMediaAutomount", external},
        {"EjectableOnly", external},
        {"GlobalPermissionsEnabled", false},
        {"Internal", disk.internal},
        {"OSInternalMedia", disk.internal},
        {"RAIDMaster", false},
        {"RAIDSlice", false},
        {"Removable", external},
        {"RemovableMedia", external},
        {"RemovableMediaOrExternalDevice", external},
        {"SMARTStatus", disk.internal ? "Verified" : "Not Supported"},
        {"SolidState", disk.internal},
        {"SupportsGlobalPermissionsDisable", false},
        {"SystemImage", false},
        {"VirtualOrPhysical", disk.isVirtual || isImage(disk) ? "Virtual" : "Physical"},
        {"Writable", writable},
        {"WritableMedia", writable},
        {"WritableSupported", writable},
    };
}

// A whole disk is its own ParentWholeDisk and reports no free space, mount point or volume name,
// whatever its partitions hold.
Plist wholeDiskInfo(const Disk& disk)
{
    Plist::Dictionary info = mediaKeys(disk);
    std::string identifier = diskName(disk.number);
    info.insert({
        {"Content", disk.scheme},
        {"DeviceIdentifier", identifier},
        {"DeviceNode", "/dev/" + identifier},
        {"DeviceTreePath", disk.tree},
        {"FreeSpace", 0},
        {"IOKitSize", disk.size},
        {"IORegistryEntryName", disk.media + " Media"},
        {"LowLevelFormatSupported", false},
        {"MediaName", disk.media},
        {"MediaType", "Generic"},
        {"MountPoint", ""},
        {"ParentWholeDisk", identifier},
        {"PartitionMapPartition", false},
        {"Size", disk.size},
        {"TotalSize", disk.size},
        {"VolumeName", ""},
        {"VolumeSize", 0},
        {"WholeDisk", true},
        {"WritableVolume", false},
    });
    return info;
}

// A partition shares its disk's media keys but takes its size, UUID and name from the partition.
// An unnamed partition shows its content as the registry name.
Plist partitionInfo(Machine& machine, const Disk& disk, const Partition& partition)
{
    Plist::Dictionary info = mediaKeys(disk);
    std::string identifier = diskName(disk.number, partition.slice);
    info.insert({
        {"Content", partition.content},
        {"DeviceIdentifier", identifier},
        {"DeviceNode", "/dev/" + identifier},
        {"DeviceTreePath", disk.tree},
        {"DiskUUID", partition.uuid},
        {"FreeSpace", 0},
        {"IOKitSize", partition.size},
        {"IORegistryEntryName", partition.name.empty() ? partition.content : partition.name},
        {"MediaName", ""},
        {"MediaType", "Generic"},
        {"MountPoint", ""},
        {"ParentWholeDisk", diskName(disk.number)},
        {"PartitionMapPartition", true},
        {"Size", partition.size},
        {"TotalSize", partition.size},
        {"VolumeName", partition.name},
        {"VolumeSize", 0},
        {"WholeDisk", false},
        {"WritableVolume", false},
    });
    // Keys that mediaKeys already set get their values by assignment after the insert, here and in
    // the two functions below.
    info["VirtualOrPhysical"] = disk.isVirtual || isImage(disk) ? "Virtual" : "Physical";
    // APFSContainerReference appears only when a visible container has this partition as its
    // store.
    if (Container* container = containerOnStore(machine, identifier))
        info["APFSContainerReference"] = diskName(container->number);
    return info;
}

Plist::Array physicalStores(const Container& container)
{
    return {Plist::Dictionary {{"APFSPhysicalStore", container.store}}};
}

// A container is reported as a whole virtual disk with no device tree path. Its size and free
// space both equal its store partition's size, so a container never shows space in use here.
Plist containerInfo(Machine& machine, const Disk& disk, const Container& container)
{
    Plist::Dictionary info = mediaKeys(disk);
    std::string identifier = diskName(container.number);
    std::uint64_t size = storeSize(machine, container);
    info.insert({
        {"APFSContainerFree", size},
        {"APFSContainerSize", size},
        {"APFSPhysicalStores", physicalStores(container)},
        {"Content", apfsContainerContent},
        {"DeviceIdentifier", identifier},
        {"DeviceNode", "/dev/" + identifier},
        {"DeviceTreePath", ""},
        {"FreeSpace", 0},
        {"IOKitSize", size},
        {"IORegistryEntryName", "AppleAPFSMedia"},
        {"MediaName", "AppleAPFSMedia"},
        {"MediaType", "Generic"},
        {"MountPoint", ""},
        {"ParentWholeDisk", identifier},
        {"PartitionMapPartition", false},
        {"Size", size},
        {"TotalSize", size},
        {"VolumeName", ""},
        {"VolumeSize", 0},
        {"WholeDisk", true},
        {"WritableVolume", false},
    });
    info["VirtualOrPhysical"] = "Virtual";
    return info;
}

// Every volume's sizes, FreeSpace included, are the store partition's size, whatever the volume
// holds. System volumes and volumes on read-only disks are not writable, and WritableVolume also
// needs the volume mounted. An unmounted volume has an empty MountPoint.
Plist volumeInfo(Machine& machine, const Disk& disk, const Container& container, const Volume& volume)
{
    Plist::Dictionary info = mediaKeys(disk);
    std::string identifier = Machine::device(container, volume);
    std::uint64_t size = storeSize(machine, container);
    bool writable = !disk.readOnly && !volume.system;
    info.insert({
        {"APFSContainerReference", diskName(container.number)},
        {"APFSPhysicalStores", physicalStores(container)},
        {"APFSSnapshot", false},
        {"Content", apfsVolumeContent},
        {"DeviceIdentifier", identifier},
        {"DeviceNode", "/dev/" + identifier},
        {"DeviceTreePath", ""},
        {"DiskUUID", volume.uuid},
        {"Encryption", volume.encrypted},
        {"EncryptionThisVolumeProper", volume.encrypted},
        {"FileVault", volume.encrypted},
        {"FilesystemName", "APFS"},
        {"FilesystemType", "apfs"},
        {"FilesystemUserVisibleName", "APFS"},
        {"FreeSpace", size},
        {"IOKitSize", size},
        {"IORegistryEntryName", volume.name},
        {"Locked", volume.locked},
        {"MediaName", ""},
        {"MediaType", "Generic"},
        {"MountPoint", volume.mounted ? volume.mountPoint : ""},
        {"ParentWholeDisk", diskName(container.number)},
        {"PartitionMapPartition", false},
        {"Size", size},
        {"TotalSize", size},
        {"VolumeAllocationBlockSize", 4096},
        {"VolumeName", volume.name},
        {"VolumeSize", size},
        {"VolumeUUID", volume.uuid},
        {"WholeDisk", false},
        {"WritableVolume", writable && volume.mounted},
    });
    // GlobalPermissionsEnabled follows mounted, replacing the false set by mediaKeys.
    info["GlobalPermissionsEnabled"] = volume.mounted;
    info["VirtualOrPhysical"] = "Virtual";
    info["Writable"] = writable;
    // APFSVolumeRole appears only when the volume has a role.
    if (!volume.role.empty())
        info["APFSVolumeRole"] = volume.role;
    return info;
}

// The Volume case breaks out of the switch, so the function ends with a return after it.
Plist describe(Machine& machine, const Target& target)
{
    switch (target.kind) {
    case Target::Kind::WholeDisk:
        return wholeDiskInfo(*target.disk);
    case Target::Kind::Partition:
        return partitionInfo(machine, *target.disk, *target.partition);
    case Target::Kind::ContainerDisk:
        return containerInfo(machine, *target.disk, *target.container);
    case Target::Kind::Volume:
        break;
    }
    return volumeInfo(machine, *target.disk, *target.container, *target.volume);
}

// Sorted by container number, so listings come out in disk order whatever order the state keeps.
std::vector<Container*> visibleContainers(Machine& machine)
{
    std::vector<Container*> containers;
    for (Container& container : machine.state().containers) {
        if (machine.visible(container))
            containers.push_back(&container);
    }
    std::sort(containers.begin(), containers.end(), [](auto* a, auto* b) { return a->number < b->number; });
    return containers;
}

// Sorted by slice number rather than by their order in the state.
std::vector<Volume*> sortedVolumes(Container& container)
{
    std::vector<Volume*> volumes;
    for (Volume& volume : container.volumes)
        volumes.push_back(&volume);
    std::sort(volumes.begin(), volumes.end(), [](auto* a, auto* b) { return a->slice < b->slice; });
    return volumes;
}

// Each volume counts as 1 MiB (1048576 bytes) in use, whatever it holds. CapacityFree is the store
// size less that total, clamped at 0: for a 10 MiB store with three volumes it is 10485760 -
// 3145728 = 7340032.
void apfsList(Machine& machine)
{
    Plist::Array containers;
    for (Container* container : visibleContainers(machine)) {
        std::uint64_t size = storeSize(machine, *container);
        Plist::Array volumes;
        std::uint64_t used = 0;
        for (Volume* volume : sortedVolumes(*container)) {
            std::uint64_t inUse = 1048576;
            used += inUse;
            Plist::Array roles;
            if (!volume->role.empty())
                roles.push_back(volume->role);
            volumes.push_back(Plist::Dictionary {
                {"APFSVolumeUUID", volume->uuid},
                {"CapacityInUse", inUse},
                {"CapacityQuota", 0},
                {"CapacityReserve", 0},
                {"CryptoMigrationOn", false},
                {"DeviceIdentifier", Machine::device(*container, *volume)},
                {"Encryption", volume->encrypted},
                {"FileVault", volume->encrypted},
                {"Locked", volume->locked},
                {"Name", volume->name},
                {"Roles", roles},
            });
        }
        const Partition* store = storePartition(machine, *container);
        // DesignatedAPFSVolume is the first volume in the state's order, not in the slice-sorted
        // list, and is empty for a container with no volumes. DiskUUID is empty when the store
        // partition is not found.
        containers.push_back(Plist::Dictionary {
            {"APFSContainerUUID", container->uuid},
            {"CapacityCeiling", size},
            {"CapacityFree", size > used ? size - used : 0},
            {"ContainerReference", diskName(container->number)},
            {"DesignatedAPFSVolume",
                container->volumes.empty() ? std::string() : Machine::device(*container, container->volumes.front())},
            {"Fusion", false},
            {"PhysicalStores",
                Plist::Array {Plist::Dictionary {
                    {"DeviceIdentifier", container->store},
                    {"DiskUUID", store ? store->uuid : std::string()},
                    {"Size", size},
                }}},
            {"Volumes", volumes},
        });
    }
    std::cout << toXml(Plist::Dictionary {{"Containers", containers}});
}

// The words after "list -plist": [internal|external] [physical|virtual].
struct ListFilter {
    bool onlyInternal = false;
    bool onlyExternal = false;
    bool onlyPhysical = false;
    bool onlyVirtual = false;

    // Each flag drops what it excludes. With both internal and external, or both physical and
    // virtual, nothing passes; with no flags, everything passes.
    bool admits(bool internal, bool isVirtual) const
    {
        return !(onlyInternal && !internal) && !(onlyExternal && internal) && !(onlyPhysical && isVirtual)
            && !(onlyVirtual && !isVirtual);
    }
};

// Any other word is answered as an unknown disk, so 'list -plist usb' fails with 'Could not find
// disk: usb'.
ListFilter parseListFilter(const std::vector<std::string>& words)
{
    ListFilter filter;
    for (const std::string& word : words) {
        if (word == "internal")
            filter.onlyInternal = true;
        else if (word == "external")
            filter.onlyExternal = true;
        else if (word == "physical")
            filter.onlyPhysical = true;
        else if (word == "virtual")
            filter.onlyVirtual = true;
        else
            notFound(word);
    }
    return filter;
}

// One whole disk of the listing: its entry and the names it adds to the
// flat lists beside it.
struct ListedDisk {
    int number;
    Plist::Dictionary entry;
    std::vector<std::string> identifiers; // the whole disk, then its slices
    // Filled only for containers: the names of their mounted volumes, which list gathers into
    // VolumesFromDisks.
    std::vector<std::string> mountedNames;
};

// A physical or image disk with each of its partitions; VolumeName is left out for an unnamed
// partition.
ListedDisk listedPhysicalDisk(const Disk& disk)
{
    ListedDisk listed {disk.number, {}, {diskName(disk.number)}, {}};
    Plist::Array partitions;
    for (const Partition& partition : disk.partitions) {
        std::string identifier = diskName(disk.number, partition.slice);
        listed.identifiers.push_back(identifier);
        Plist::Dictionary entry {
            {"Content", partition.content},
            {"DeviceIdentifier", identifier},
            {"DiskUUID", partition.uuid},
            {"Size", partition.size},
        };
        if (!partition.name.empty())
            entry["VolumeName"] = partition.name;
        partitions.push_back(entry);
    }
    listed.entry = {
        {"Content", disk.scheme},
        {"DeviceIdentifier", diskName(disk.number)},
        {"OSInternal", disk.internal},
        {"Partitions", partitions},
        {"Size", disk.size},
    };
    return listed;
}

// Every volume reports the store's size. MountPoint appears only for mounted volumes, whose names
// also go to mountedNames.
ListedDisk listedContainer(Machine& machine, Container& container, bool internal)
{
    ListedDisk listed {container.number, {}, {diskName(container.number)}, {}};
    std::uint64_t size = storeSize(machine, container);
    Plist::Array volumes;
    for (Volume* volume : sortedVolumes(container)) {
        std::string identifier = Machine::device(container, *volume);
        listed.identifiers.push_back(identifier);
        Plist::Dictionary entry {
            {"DeviceIdentifier", identifier},
            {"DiskUUID", volume->uuid},
            {"OSInternal", internal},
            {"Size", size},
            {"VolumeName", volume->name},
            {"VolumeUUID", volume->uuid},
        };
        if (volume->mounted) {
            entry["MountPoint"] = volume->mountPoint;
            listed.mountedNames.push_back(volume->name);
        }
        volumes.push_back(entry);
    }
    listed.entry = {
        {"APFSPhysicalStores", Plist::Array {Plist::Dictionary {{"DeviceIdentifier", container.store}}}},
        {"APFSVolumes", volumes},
        {"Content", apfsContainerContent},
        {"DeviceIdentifier", diskName(container.number)},
        {"OSInternal", internal},
        {"Size", size},
    };
    return listed;
}

// Detached disks are skipped, and disk images count as virtual for the filter.
void list(Machine& machine, const std::vector<std::string>& words)
{
    ListFilter filter = parseListFilter(words);
    std::vector<ListedDisk> listed;
    for (Disk& disk : machine.state().disks) {
        if (disk.attached && filter.admits(disk.internal, disk.isVirtual || isImage(disk)))
            listed.push_back(listedPhysicalDisk(disk));
    }
    // A container is a synthesized disk: virtual, on its store's side of the Mac.
    for (Container* container : visibleContainers(machine)) {
        // A container takes its store disk's internal flag, so 'list -plist external' leaves out a
        // container on the internal disk.
        bool internal = machine.storeDisk(*container)->internal;
        if (filter.admits(internal, true))
            listed.push_back(listedContainer(machine, *container, internal));
    }
    // Sorting by number merges physical disks and containers into one order, for example disk0,
    // then a container disk1 on it, then an external disk2.
    std::sort(listed.begin(), listed.end(), [](const ListedDisk& a, const ListedDisk& b) { return a.number < b.number; });
    Plist::Array allDisks;
    Plist::Array entries;
    Plist::Array volumes;
    Plist::Array wholeDisks;
    // AllDisks gets each whole disk followed by its slices or volumes, and WholeDisks only the
    // whole-disk names.
    for (const ListedDisk& disk : listed) {
        for (const std::string& identifier : disk.identifiers)
            allDisks.push_back(identifier);
        for (const std::string& name : disk.mountedNames)
            volumes.push_back(name);
        entries.push_back(disk.entry);
        wholeDisks.push_back(diskName(disk.number));
    }
    std::cout << toXml(Plist::Dictionary {
        {"AllDisks", allDisks},
        {"AllDisksAndPartitions", entries},
        {"VolumesFromDisks", volumes},
        {"WholeDisks", wholeDisks},
    });
}

// index is the position where -plist must stand: 1 for info and list, 2 for apfs list.
void requirePlist(const std::vector<std::string>& arguments, std::size_t index)
{
    if (arguments.size() <= index || arguments[index] != "-plist")
        throw ToolError("macsim: only the -plist form of this verb is provided");
}

// Resolves a target that must be an APFS volume; verb names the command in the refusal.
Target volumeTarget(Machine& machine, const std::string& text, const std::string& verb)
{
    auto target = machine.find(text);
    if (!target)
        notFound(text);
    if (target->kind != Target::Kind::Volume)
        throw ToolError(text + " is not an APFS Volume; " + verb + " needs an APFS Volume");
    return *target;
}

void refuseReadOnly(const Disk& disk)
{
    if (disk.readOnly)
        throw ToolError("Error: -69763: Unable to write to the last block of the device");
}

// Every check runs before machine.erase, so a refused erase leaves the machine unchanged.
void eraseDisk(Machine& machine, const std::vector<std::string>& arguments)
{
    // eraseDisk FORMAT NAME [SCHEME] DEVICE
    if (arguments.size() != 4 && arguments.size() != 5)
        throw ToolError("Usage:  diskutil eraseDisk format name [APM[Format]|MBR[Format]|GPT[Format]] "
                        "MountPoint|DiskIdentifier|DeviceNode");
    const std::string& format = arguments[1];
    const std::string& name = arguments[2];
    // arguments[0] is the verb itself, so the device is the last word whether or not a scheme is
    // given.
    const std::string& device = arguments.back();
    if (format != "APFS")
        throw ToolError("macsim: only APFS is provided as a format, not " + format);
    if (arguments.size() == 5 && arguments[3] != "GPT" && arguments[3] != "GPTFormat")
        throw ToolError("macsim: only the GPT partition scheme is provided");
    if (name.empty())
        throw ToolError("A volume name is required");
    auto target = machine.find(device);
    if (!target)
        notFound(device);
    if (target->kind != Target::Kind::WholeDisk)
        throw ToolError(device + " is not a whole disk");
    if (isImage(*target->disk))
        throw ToolError("macsim: erasing an attached disk image is not provided");
    refuseReadOnly(*target->disk);
    std::string identifier = diskName(target->disk->number);
    machine.erase(*target->disk, name);
    // The new container is taken as the last one in the state, so this depends on erase appending
    // its container.
    const Container& container = machine.state().containers.back();
    // The s2 in the progress text is fixed text; it is not read from what erase created.
    std::cout << "Started erase on " << identifier << "\n"
              << "Unmounting disk\n"
              << "Creating the partition map\n"
              << "Waiting for partitions to activate\n"
              << "Formatting " << identifier << "s2 as APFS with name " << name << "\n"
              << "Mounting disk\n"
              << "The new APFS Container is " << diskName(container.number) << "\n"
              << "Finished erase on " << identifier << "\n";
}

void addVolume(Invocation& call, Machine& machine)
{
    // apfs addVolume CONTAINER FORMAT NAME [-stdinpassphrase] [-passphraseHint HINT]
    const auto& arguments = call.arguments;
    // arguments[0] and [1] are 'apfs' and 'addVolume', so five words are the least a valid call
    // has.
    if (arguments.size() < 5)
        throw ToolError("Usage:  diskutil apfs addVolume ContainerRef FORMAT NAME [-stdinpassphrase] "
                        "[-passphraseHint HINT]");
    const std::string& reference = arguments[2];
    const std::string& format = arguments[3];
    const std::string& name = arguments[4];
    bool encrypted = false;
    std::string hint;
    // -stdinpassphrase makes the volume encrypted with the passphrase read from standard input,
    // and -passphraseHint takes the next word. Any other word, or a hint flag with nothing after
    // it, is refused.
    for (std::size_t index = 5; index < arguments.size(); ++index) {
        if (arguments[index] == "-stdinpassphrase")
            encrypted = true;
        else if (arguments[index] == "-passphraseHint" && index + 1 < arguments.size())
            hint = arguments[++index];
        else
            throw ToolError("macsim: addVolume option not provided: " + arguments[index]);
    }
    if (format != "APFS" && format != "APFSX")
        throw ToolError(format + " is not a valid APFS volume format");
    if (name.empty())
        throw ToolError("A volume name is required");
    // A hint needs encryption, and encryption needs a non-empty passphrase on standard input.
    if (!hint.empty() && !encrypted)
        throw ToolError("A passphrase hint can only be given with a passphrase");
    if (encrypted && (!call.input || call.input->empty()))
        throw ToolError("Error: -69562: A passphrase is required on standard input");
    auto target = machine.find(reference);
    if (!target)
        notFound(reference);
    Container* container = target->container;
    // A partition reference is mapped to the visible container on it. substr from 'disk' drops a
    // /dev/ prefix, so /dev/disk0s2 is looked up as disk0s2.
    if (target->kind == Target::Kind::Partition)
        container = containerOnStore(machine, reference.substr(reference.find("disk")));
    // A volume, or any target left without a container, is refused.
    if (target->kind == Target::Kind::Volume || !container)
        throw ToolError(reference + " is not an APFS Container");
    // Adding a volume writes to the store disk, so a read-only store disk is refused.
    refuseReadOnly(*machine.storeDisk(*container));
    std::string containerName = diskName(container->number);
    // The machine gets the passphrase only for an encrypted volume, and null otherwise.
    Volume& volume = machine.addVolume(*container, name, encrypted ? &*call.input : nullptr, hint);
    std::string device = Machine::device(*container, volume);
    std::cout << "Will export new APFS Volume \"" << name << "\" from APFS Container Reference " << containerName << "\n"
              << "Preparing to add APFS Volume to APFS Container " << containerName << "\n"
              << "Creating APFS Volume\n"
              << "Created new APFS Volume " << device << "\n"
              << "Mounting APFS Volume\n"
              << "Setting volume permissions\n"
              << "Disk from APFS operation: " << device << "\n"
              << "Finished APFS operation\n";
}

void unlockVolume(Invocation& call, Machine& machine)
{
    // apfs unlockVolume DEVICE -stdinpassphrase [-verify]
    const auto& arguments = call.arguments;
    bool stdinPassphrase = false;
    bool verify = false;
    // After 'apfs unlockVolume DEVICE' come one or two options, each at most once, and
    // -stdinpassphrase must be among them. 'unlockVolume disk3s1 -stdinpassphrase -verify' passes;
    // a repeated option fails.
    bool understood = arguments.size() >= 4 && arguments.size() <= 5;
    for (std::size_t index = 3; understood && index < arguments.size(); ++index) {
        if (arguments[index] == "-stdinpassphrase" && !stdinPassphrase)
            stdinPassphrase = true;
        else if (arguments[index] == "-verify" && !verify)
            verify = true;
        else
            understood = false;
    }
    if (!understood || !stdinPassphrase)
        throw ToolError("macsim: unlockVolume is provided as: apfs unlockVolume DEVICE -stdinpassphrase [-verify]");
    Target target = volumeTarget(machine, arguments[2], "unlockVolume");
    std::string device = Machine::device(*target.container, *target.volume);
    if (!target.volume->encrypted)
        throw ToolError(device + " is not an encrypted APFS Volume");
    if (verify) {
        // Only the passphrase is tested: locked or not, the volume stays as it is.
        std::cout << "Verifying any cryptographic user on APFS Volume " << device << "\n";
        if (!machine.opensKeybag(*target.volume, *call.input))
            throw ToolError("Error verifying APFS Volume " + device + ": the passphrase is incorrect (-69749)");
        std::cout << "Passphrase verified for APFS Volume " << device << "\n";
        return;
    }
    // Without -verify, unlocking a volume that is not locked is an error that names its mount
    // point.
    if (!target.volume->locked)
        throw ToolError(device + " is already unlocked and is mounted at " + target.volume->mountPoint);
    std::cout << "Unlocking any cryptographic user on APFS Volume " << device << "\n";
    machine.unlock(*target.container, *target.volume, *call.input);
    std::cout << "Unlocked and mounted APFS Volume\n";
}

// apfs changePassphrase DEVICE -user disk|UUID
//     [-oldPassphrase TEXT | -oldStdinpassphrase] [-newPassphrase TEXT | -newStdinpassphrase]
// With both on standard input, the old passphrase is the first line and the
// new one the second. The volume key stays, so contents and lock state do too.
void changePassphrase(Invocation& call, Machine& machine)
{
    const auto& arguments = call.arguments;
    const std::string usage = "Usage:  diskutil apfs changePassphrase VolumeDevice -user disk|CryptoUserUUID "
                              "[-oldPassphrase OldPassphrase | -oldStdinpassphrase] "
                              "[-newPassphrase NewPassphrase | -newStdinpassphrase]";
    if (arguments.size() < 3)
        throw ToolError(usage);
    std::optional<std::string> user;
    std::optional<SecretBytes> oldPassphrase;
    std::optional<SecretBytes> newPassphrase;
    bool oldFromInput = false;
    bool newFromInput = false;
    auto text = [](const std::string& word) { return SecretBytes::copyOf(std::string_view(word)); };
    // Each option is accepted at most once. The old or new passphrase comes from the command line
    // or from standard input, never both, and a flag that needs a word but has none is a usage
    // error.
    for (std::size_t index = 3; index < arguments.size(); ++index) {
        const std::string& word = arguments[index];
        bool hasValue = index + 1 < arguments.size();
        if (word == "-user" && hasValue && !user)
            user = arguments[++index];
        else if (word == "-oldPassphrase" && hasValue && !oldPassphrase && !oldFromInput)
            oldPassphrase = text(arguments[++index]);
        else if (word == "-newPassphrase" && hasValue && !newPassphrase && !newFromInput)
            newPassphrase = text(arguments[++index]);
        else if (word == "-oldStdinpassphrase" && !oldPassphrase && !oldFromInput)
            oldFromInput = true;
        else if (word == "-newStdinpassphrase" && !newPassphrase && !newFromInput)
            newFromInput = true;
        else
            throw ToolError(usage);
    }
    if (!user)
        throw ToolError(usage);
    // Standard input holds the old passphrase first when both come from it.
    if (oldFromInput)
        oldPassphrase = call.input ? call.input->clone() : SecretBytes();
    // With only -newStdinpassphrase, the new passphrase is the first input. Missing input gives an
    // empty passphrase here rather than an error.
    if (newFromInput)
        newPassphrase = oldFromInput ? (call.secondInput ? call.secondInput->clone() : SecretBytes())
                                     : (call.input ? call.input->clone() : SecretBytes());
    // A passphrase given neither way would need a prompt, which is refused.
    if (!oldPassphrase || !newPassphrase)
        throw ToolError("Error: -69578: Passphrase prompting needs a terminal; give -oldStdinpassphrase and "
                        "-newStdinpassphrase");

    Target target = volumeTarget(machine, arguments[2], "changePassphrase");
    std::string device = Machine::device(*target.container, *target.volume);
    if (!target.volume->encrypted)
        throw ToolError(device + " is not an encrypted APFS Volume");
    // An external volume's passphrase belongs to its Disk user, whose UUID is the volume's.
    std::string upperUser = *user;
    // Only the given user is upper-cased. 'disk' is taken as it is, and the lower-case form of an
    // upper-case volume UUID matches.
    std::transform(upperUser.begin(), upperUser.end(), upperUser.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (*user != "disk" && upperUser != target.volume->uuid)
        throw ToolError("Error: -69587: The cryptographic user " + *user + " was not found on APFS Volume " + device);
    // An empty new passphrase is refused here; an empty old one is passed on to the machine.
    if (newPassphrase->empty())
        throw ToolError("Error: -69562: A new passphrase is required");
    std::cout << "Changing the passphrase of cryptographic user " << target.volume->uuid << " on APFS Volume "
              << device << "\n";
    machine.changePassphrase(*target.container, *target.volume, *oldPassphrase, *newPassphrase);
    std::cout << "The passphrase of the cryptographic user was changed\n";
}

void lockVolume(Invocation& call, Machine& machine)
{
    const auto& arguments = call.arguments;
    if (arguments.size() != 3)
        throw ToolError("Usage:  diskutil apfs lockVolume VolumeDevice");
    Target target = volumeTarget(machine, arguments[2], "lockVolume");
    std::string device = Machine::device(*target.container, *target.volume);
    if (!target.volume->encrypted)
        throw ToolError(device + " is not an encrypted APFS Volume");
    if (target.volume->locked)
        throw ToolError(device + " is already locked");
    // For a mounted volume the unmount line is printed before machine.lock runs.
    if (target.volume->mounted)
        std::cout << "Unmounting Volume " << target.volume->name << "\n";
    machine.lock(*target.container, *target.volume);
    std::cout << "Locking any cryptographic users on APFS Volume " << device << "\n"
              << "Locked APFS Volume " << device << "\n";
}

// Only the two-word form is accepted: 'unmount force X' has three words and gets the usage text.
void unmount(Invocation& call, Machine& machine)
{
    const auto& arguments = call.arguments;
    if (arguments.size() != 2)
        throw ToolError("Usage:  diskutil unmount [force] MountPoint|DiskIdentifier|DeviceNode");
    auto target = machine.find(arguments[1]);
    if (!target)
        notFound(arguments[1]);
    // Anything but a mounted volume is refused, whole disks included, with the hint toward
    // unmountDisk.
    if (target->kind != Target::Kind::Volume || !target->volume->mounted)
        throw ToolError(arguments[1]
            + " was already unmounted or it has a partitioning scheme so use \"diskutil unmountDisk\" instead");
    std::string device = Machine::device(*target->container, *target->volume);
    // System volumes are refused as if the kernel held them.
    if (target->volume->system)
        throw ToolError("Volume " + target->volume->name + " on " + device + " failed to unmount: dissented by PID 0 (kernel_task)");
    machine.unmount(*target->container, *target->volume);
    std::cout << "Volume " << target->volume->name << " on " << device << " unmounted\n";
}

// Unmounts every volume of the physical disk behind the target and detaches
// it, as pulling the drive out after Finder's Eject would. A volume that is in
// use refuses the whole eject before anything changes.
void eject(Invocation& call, Machine& machine)
{
    const auto& arguments = call.arguments;
    if (arguments.size() != 2)
        throw ToolError("Usage:  diskutil eject MountPoint|DiskIdentifier|DeviceNode");
    auto target = machine.find(arguments[1]);
    if (!target)
        notFound(arguments[1]);
    // The target's disk is what gets ejected, whatever kind of target was named.
    Disk& disk = *target->disk;
    std::string name = diskName(disk.number);
    std::string refusal = "Unmount of " + name + " failed: at least one volume could not be unmounted";
    if (disk.internal)
        throw ToolError(refusal + ": dissented by PID 0 (kernel_task)");
    if (!disk.image.empty())
        throw ToolError("macsim: an attached disk image is ejected with hdiutil detach");
    // Only containers whose store disk is this disk are checked, and within them only mounted,
    // non-system volumes. The first volume with a process using its mount point stops the eject
    // before anything changes.
    for (Container& container : machine.state().containers) {
        if (machine.storeDisk(container) != &disk)
            continue;
        for (const Volume& volume : container.volumes) {
            if (!volume.mounted || volume.system)
                continue;
            // The second line names the volume in use, which need not be the one asked for.
            if (auto user = processUsing(volume.mountPoint)) {
                std::string dissent = "dissented by PID " + std::to_string(user->pid) + " (" + user->executable + ")";
                throw ToolError(refusal + ": " + dissent + "\nVolume " + volume.name + " on "
                    + Machine::device(container, volume) + " failed to unmount: " + dissent);
            }
        }
    }
    // Reached only when no checked volume was in use.
    machine.detach(disk);
    std::cout << "Disk " << name << " ejected\n";
}

// Accepts 'mount DEVICE' or 'mount nobrowse DEVICE'; readOnly, though shown in the usage text, is
// refused.
void mount(Invocation& call, Machine& machine)
{
    const auto& arguments = call.arguments;
    bool browsable = true;
    std::string device;
    if (arguments.size() == 2) {
        device = arguments[1];
    } else if (arguments.size() == 3 && arguments[1] == "nobrowse") {
        browsable = false;
        device = arguments[2];
    } else {
        throw ToolError("Usage:  diskutil mount [readOnly|nobrowse] DiskIdentifier|DeviceNode");
    }
    auto target = machine.find(device);
    if (!target)
        notFound(device);
    if (target->kind != Target::Kind::Volume || target->volume->system)
        throw ToolError("Volume on " + device + " failed to mount");
    Volume& volume = *target->volume;
    std::string identifier = Machine::device(*target->container, volume);
    if (volume.locked)
        throw ToolError("Volume on " + identifier
            + " failed to mount; this is a locked APFS volume: use \"diskutil apfs unlockVolume\"");
    if (volume.mounted)
        throw ToolError("Volume " + volume.name + " on " + identifier + " is already mounted at " + volume.mountPoint);
    // The approval check comes last, after all local checks and just before mounting, and is given
    // this volume's failure text.
    machine.requireMountApproval(*target->container, volume, "Volume on " + identifier + " failed to mount");
    machine.mount(volume, browsable);
    std::cout << "Volume " << volume.name << " on " << identifier << " mounted\n";
}

// The name is checked before the target is resolved, so an empty name is refused even for an
// unknown device.
void rename(Invocation& call, Machine& machine)
{
    const auto& arguments = call.arguments;
    if (arguments.size() != 3)
        throw ToolError("Usage:  diskutil rename MountPoint|DiskIdentifier|DeviceNode NewName");
    const std::string& name = arguments[2];
    if (name.empty())
        throw ToolError("A volume name is required");
    Target target = volumeTarget(machine, arguments[1], "rename");
    std::string identifier = Machine::device(*target.container, *target.volume);
    if (target.volume->system)
        throw ToolError("Volume on " + identifier + " failed to rename: dissented by PID 0 (kernel_task)");
    machine.rename(*target.volume, name);
    std::cout << "Volume on " << identifier << " renamed to " << name << "\n";
}

}

// An empty argument list gives an empty verb, which falls to the unrecognized-verb error.
void runDiskutil(Invocation& call, Machine& machine)
{
    const auto& arguments = call.arguments;
    const std::string verb = arguments.empty() ? std::string() : arguments[0];
    if (verb == "info") {
        // info needs exactly three words: 'info -plist TARGET'.
        requirePlist(arguments, 1);
        if (arguments.size() != 3)
            throw ToolError("Usage:  diskutil info [-plist] MountPoint|DiskIdentifier|DeviceNode");
        auto target = machine.find(arguments[2]);
        if (!target)
            notFound(arguments[2]);
        std::cout << toXml(describe(machine, *target));
    } else if (verb == "list") {
        requirePlist(arguments, 1);
        list(machine, std::vector<std::string>(arguments.begin() + 2, arguments.end()));
    } else if (verb == "eraseDisk") {
        eraseDisk(machine, arguments);
    } else if (verb == "unmount") {
        unmount(call, machine);
    } else if (verb == "mount") {
        mount(call, machine);
    } else if (verb == "eject") {
        eject(call, machine);
    } else if (verb == "rename") {
        rename(call, machine);
    } else if (verb == "apfs" && arguments.size() >= 2) {
        const std::string& apfsVerb = arguments[1];
        if (apfsVerb == "list") {
            requirePlist(arguments, 2);
            apfsList(machine);
        } else if (apfsVerb == "addVolume") {
            addVolume(call, machine);
        } else if (apfsVerb == "unlockVolume") {
            unlockVolume(call, machine);
        } else if (apfsVerb == "lockVolume") {
            lockVolume(call, machine);
        } else if (apfsVerb == "changePassphrase") {
            changePassphrase(call, machine);
        } else {
            throw ToolError("diskutil apfs: did not recognize APFS verb \"" + apfsVerb + "\"; type \"diskutil apfs\" for a list");
        }
    } else {
        throw ToolError("diskutil: did not recognize verb \"" + verb + "\"; type \"diskutil\" for a list");
    }
}

// Only these four keys can be set, and TotalSize goes through parseSize, which may throw. macsim's
// 'disk set' uses it, and so does fault creation, on a probe disk, to check --set-disk early.
void setDiskProperty(Disk& disk, const std::string& key, const std::string& value)
{
    if (key == "MediaName")
        disk.media = value;
    else if (key == "TotalSize")
        disk.size = parseSize(value);
    else if (key == "BusProtocol")
        disk.bus = value;
    else if (key == "DeviceTreePath")
        disk.tree = value;
    else
        throw ToolError("macsim: a disk's " + key + " cannot be set (MediaName, TotalSize, BusProtocol, DeviceTreePath)");
}

}
