#pragma once

#include "commands/command.h"
#include "commands/passkey_commands.h"
#include "common/secret_bytes.h"
#include "platform/keychain.h"

#include <functional>
#include <string>

namespace ferrolatch {

struct Platform;

// What rotate-password reaches beyond the passkey commands: the keychain
// whose recovery item it brings up to date, and the offline card it offers
// for the new password (password, volume name, volume UUID).
struct PasswordRotationServices {
    PasskeyCommandServices& passkeys;
    Keychain& keychain;
    std::function<void(const SecretBytes&, const std::string&, const std::string&)> offerRecoveryCard;
};

// rotate-password MANIFEST: every passkey is approved in turn (one the user
// cannot approve is dropped only after a confirmation, never the last), a new
// random password is wrapped for each, the manifest copies learn both
// passwords, the volume changes to the new one (both on standard input), and
// the copies keep only the new. Recovery copies made before are then wrong:
// the output says so, a keychain recovery item is updated where one exists,
// and a new offline card is offered. Cut short anywhere, the drive opens with
// whichever password the volume holds, and the next unlock settles it.
void runRotatePassword(PasswordRotationServices& services, const std::string& manifestPath);

void rotatePasswordCommand(Platform& platform, const CommandArguments& arguments); // MANIFEST

}
