#pragma once

#include <string>
#include <vector>

namespace macsim {

// macsim passkey list | passkey delete CREDENTIAL | securitykey add|plug|unplug
// NAME: the passkeys of the user's iCloud Keychain and security keys, as the
// user sees them in the system's settings, and the keys in the USB ports.
void passkeyCommand(const std::string& sysroot, const std::string& loginName,
                    const std::vector<std::string>& arguments);
void securityKeyCommand(const std::string& sysroot, const std::vector<std::string>& arguments);

}
