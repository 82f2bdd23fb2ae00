/*
 * Converts the virtual Mac's State to and from one JSON document, and reads, writes and locks that
 * document under a Sysroot. Records are mapped by hand where a field is optional or its key
 * differs from the field name. An absent keybag, freeSpace or setDisk is left out rather than
 * written as null. encodeState stamps version 1, and decodeState refuses any other version and
 * turns every JSON library error into a ToolError. loadState and saveState take no lock
 * themselves, so the RecordLock from lockState must be held across a read-change-write.
 */
#include "macsim/state.h"

#include "macsim/basics.h"
#include "macsim/file_ops.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <unistd.h>

namespace macsim {

using nlohmann::json;

// Records whose stored keys are their field names.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Keybag, salt, iterations, nonce, wrapped)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Partition, slice, content, name, size, uuid)

void to_json(json& j, const Volume& v)
{
    j = {{"slice", v.slice}, {"uuid", v.uuid}, {"name", v.name}, {"role", v.role}, {"encrypted", v.encrypted},
        {"locked", v.locked}, {"mounted", v.mounted}, {"browsable", v.browsable}, {"mountPoint", v.mountPoint},
        {"hint", v.hint}, {"system", v.system}};
    // keybag and freeSpace are added only when set, so a volume without them stores no key at all;
    // from_json mirrors this with contains().
    if (v.keybag)
        j["keybag"] = *v.keybag;
    if (v.freeSpace)
        j["freeSpace"] = *v.freeSpace;
}
void from_json(const json& j, Volume& v)
{
    // Every key except keybag and freeSpace is required: at() throws on a missing one, and
    // decodeState reports that as an unreadable state.
    j.at("slice").get_to(v.slice);
    j.at("uuid").get_to(v.uuid);
    j.at("name").get_to(v.name);
    j.at("role").get_to(v.role);
    j.at("encrypted").get_to(v.encrypted);
    j.at("locked").get_to(v.locked);
    j.at("mounted").get_to(v.mounted);
    j.at("browsable").get_to(v.browsable);
    j.at("mountPoint").get_to(v.mountPoint);
    j.at("hint").get_to(v.hint);
    j.at("system").get_to(v.system);
    if (j.contains("keybag"))
        v.keybag = j.at("keybag").get<Keybag>();
    if (j.contains("freeSpace"))
        v.freeSpace = j.at("freeSpace").get<std::uint64_t>();
}

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Container, number, uuid, store, volumes)

void to_json(json& j, const Disk& d)
{
    // isVirtual is stored under the key "virtual"; from_json reads the same key, so the two must
    // change together.
    j = {{"number", d.number}, {"media", d.media}, {"size", d.size}, {"bus", d.bus}, {"tree", d.tree},
        {"internal", d.internal}, {"virtual", d.isVirtual}, {"readOnly", d.readOnly}, {"attached", d.attached},
        {"scheme", d.scheme}, {"partitions", d.partitions}, {"image", d.image}};
}
void from_json(const json& j, Disk& d)
{
    j.at("number").get_to(d.number);
    j.at("media").get_to(d.media);
    j.at("size").get_to(d.size);
    j.at("bus").get_to(d.bus);
    j.at("tree").get_to(d.tree);
    j.at("internal").get_to(d.internal);
    j.at("virtual").get_to(d.isVirtual);
    j.at("readOnly").get_to(d.readOnly);
    j.at("attached").get_to(d.attached);
    j.at("scheme").get_to(d.scheme);
    j.at("partitions").get_to(d.partitions);
    j.at("image").get_to(d.image);
}

void to_json(json& j, const Fault& f)
{
    // exitStatus and standardError are stored as "exit" and "stderr", and corruptCopy and
    // killCaller are written only when true, so a false one leaves no key.
    j = {{"tool", f.tool}, {"prefix", f.prefix}, {"nth", f.nth}, {"exit", f.exitStatus}, {"stderr", f.standardError},
        {"seen", f.seen}, {"fired", f.fired}};
    if (f.setDisk)
        j["setDisk"] = *f.setDisk;
    if (f.corruptCopy)
        j["corruptCopy"] = true;
    if (f.killCaller)
        j["killCaller"] = true;
}
void from_json(const json& j, Fault& f)
{
    j.at("tool").get_to(f.tool);
    j.at("prefix").get_to(f.prefix);
    j.at("nth").get_to(f.nth);
    j.at("exit").get_to(f.exitStatus);
    j.at("stderr").get_to(f.standardError);
    j.at("seen").get_to(f.seen);
    j.at("fired").get_to(f.fired);
    // An absent setDisk leaves the optional empty, and an absent corruptCopy or killCaller keeps
    // its default of false.
    if (j.contains("setDisk"))
        f.setDisk = j.at("setDisk").get<std::array<std::string, 3>>();
    if (j.contains("corruptCopy"))
        j.at("corruptCopy").get_to(f.corruptCopy);
    if (j.contains("killCaller"))
        j.at("killCaller").get_to(f.killCaller);
}

std::string encodeState(const State& state)
{
    json j = {{"version", 1}, {"login", state.login}, {"disks", state.disks}, {"containers", state.containers},
        {"faults", state.faults}};
    // dump(1) indents by one space per level, and the added newline ends the file.
    return j.dump(1) + "\n";
}

State decodeState(const std::string& text)
{
    try {
        json j = json::parse(text);
        // A version other than 1 throws ToolError directly; that is no json::exception, so it
        // passes the catch below unchanged.
        if (j.at("version").get<int>() != 1)
            throw ToolError("macsim: unsupported state version");
        State state;
        j.at("login").get_to(state.login);
        j.at("disks").get_to(state.disks);
        j.at("containers").get_to(state.containers);
        j.at("faults").get_to(state.faults);
        return state;
    } catch (const json::exception& error) {
        throw ToolError(std::string("macsim: unreadable state: ") + error.what());
    }
}

ferrolatch::RecordLock lockState(const Sysroot& sysroot)
{
    auto taken = ferrolatch::RecordLock::onFile(sysroot.lockFile(), 0644);
    if (auto* failure = std::get_if<ferrolatch::RecordLock::Failure>(&taken)) {
        // A failure while opening the lock file is taken to mean no virtual Mac exists at this
        // root; any other failure reports its errno against the lock file's path.
        if (failure->opening)
            throw ToolError("macsim: no virtual Mac at " + sysroot.root + " (run macsim init)");
        throw ToolError(errnoText(sysroot.lockFile(), failure->number));
    }
    // With no Failure in the variant it holds the lock, and moving it out hands it to the caller,
    // so the lock lasts as long as the returned object.
    return std::get<ferrolatch::RecordLock>(std::move(taken));
}

State loadState(const Sysroot& sysroot)
{
    // Checked first so that a missing state file gives the same hint to run macsim init as
    // lockState, instead of a read error.
    if (!pathExists(sysroot.stateFile()))
        throw ToolError("macsim: no virtual Mac at " + sysroot.root + " (run macsim init)");
    return decodeState(readFile(sysroot.stateFile()));
}

void saveState(const Sysroot& sysroot, const State& state)
{
    // Uses writeFileAtomically, so a reader sees either the previous state or the new one whole.
    writeFileAtomically(sysroot.stateFile(), encodeState(state));
}

}
