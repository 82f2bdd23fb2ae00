#pragma once

#include "commands/command.h"
#include "commands/manifest_copies.h"
#include "commands/passkey_ceremonies.h"
#include "disk/apfs_inventory.h"
#include "enrolment/manifest.h"
#include "platform/files.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "platform/tool_runner.h"
#include "platform/ui.h"

#include <memory>
#include <ostream>
#include <string>

namespace ferrolatch {

struct Platform;

// What the commands that list or change a volume's passkeys reach; each
// volume is met through the ceremonies of its own family.
struct PasskeyCommandServices {
    ToolRunner& tools;
    Files& files;
    Paths& paths;
    std::ostream& out;
    Ui& ui;
    Clock& clock;
    PasskeyCeremonies& native;
    PasskeyCeremonies& browser;
};

// A volume whose passkeys a command changes, as the command found it: its
// manifest (a change cut short already finished), its attached encrypted
// volume, every copy of its manifest, and its family's ceremonies.
struct PasskeyVolume {
    Manifest manifest;
    APFSVolume volume;
    ManifestCopies copies;
    PasskeyCeremonies& ceremonies;
};

// Everything checked before any prompt: the manifest's kind, its passkeys'
// fields, the volume attached and encrypted, and a native drive's own copy
// in step with the given file.
PasskeyVolume openPasskeyVolume(PasskeyCommandServices& services, const std::string& manifestPath);

// One approval among `among`; a password change that was cut short is
// settled on the way. Returns the volume's password; volume.manifest becomes
// the settled record.
SecretBytes approvedPassword(PasskeyCommandServices& services, const std::string& manifestPath, PasskeyVolume& volume,
                             const std::vector<PasskeyEntry>& among);

// Names a passkey for the user: its label, else its credential.
std::string describePasskey(const PasskeyEntry& passkey);

// add-passkey MANIFEST: approve with an enrolled passkey, register a new one
// on an authenticator that holds none of them, wrap the password for it,
// check that wrap, then replace every copy of the manifest.
void runAddPasskey(PasskeyCommandServices& services, const std::string& manifestPath);
// remove-passkey MANIFEST CREDENTIAL_ID: approve with a passkey that stays;
// never the last one.
void runRemovePasskey(PasskeyCommandServices& services, const std::string& manifestPath,
                      const std::string& credentialID);
// list-passkeys MANIFEST: one line per passkey; no approval.
void runListPasskeys(Files& files, std::ostream& out, const std::string& manifestPath);

void addPasskeyCommand(Platform& platform, const CommandArguments& arguments);    // MANIFEST
void removePasskeyCommand(Platform& platform, const CommandArguments& arguments); // MANIFEST CREDENTIAL_ID
void listPasskeysCommand(Platform& platform, const CommandArguments& arguments);  // MANIFEST

// Both families' ceremonies on a platform, for as long as a command runs.
class PlatformPasskeyCeremonies {
public:
    explicit PlatformPasskeyCeremonies(Platform& platform);
    PlatformPasskeyCeremonies(const PlatformPasskeyCeremonies&) = delete;
    PlatformPasskeyCeremonies& operator=(const PlatformPasskeyCeremonies&) = delete;

    PasskeyCommandServices services();

private:
    Platform& m_platform;
    BrowserCeremonyServices m_browserServices;
    std::unique_ptr<PasskeyCeremonies> m_native;
    std::unique_ptr<PasskeyCeremonies> m_browser;
};

}
