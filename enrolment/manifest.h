#pragma once

#include "platform/files.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolatch {

// One passkey that opens the resource: its credential, its own PRF salt, its
// own wrap of the resource's one password (bound to its own credential), when
// it was added and what the user called it.
struct PasskeyEntry {
    std::string credentialID;
    std::string prfSalt;
    std::string wrappedPassword;
    std::string createdAt;
    std::optional<std::string> label;

    bool operator==(const PasskeyEntry&) const = default;
};

// The non-secret record that ties one protected resource to its passkey.
// Byte values are base64url texts, decoded only where they are used.
struct Manifest {
    std::int64_t version = 0;
    std::string relyingPartyID;
    std::string credentialID;
    std::string prfSalt;
    std::string wrappedPassword;
    std::string createdAt;
    std::optional<std::string> resourceKind;
    std::optional<std::string> volumeUUID;
    std::optional<std::string> volumeName;
    std::optional<std::string> imageName;
    // The first passkey is the one in the fields above, where every reader
    // finds it; these are the others. Written only when there are any, so a
    // manifest with one passkey keeps exactly the form readers have always had.
    std::vector<PasskeyEntry> additionalPasskeys;
    // The first passkey's label, when it has one (a spare that became the first).
    std::optional<std::string> passkeyLabel;
    // While a password change is under way: the passkeys that will open the
    // volume afterwards, in order, each with a wrap of the new password.
    std::optional<std::vector<PasskeyEntry>> pendingPasskeys;

    bool operator==(const Manifest&) const = default;
};

// A manifest lists at most this many passkeys, the first one included.
inline constexpr std::size_t manifestPasskeyLimit = 16;

// A label the user may give a passkey: 1 to 64 bytes of UTF-8 text without
// control characters, since it is printed on terminals.
bool isSafePasskeyLabel(std::string_view label);

// How a manifest that is not JSON, or lacks a required key, or has one of the
// wrong type, is reported: the decoder's own error, naming the key.
inline constexpr const char* manifestDecodeErrorDomain = "NSCocoaErrorDomain";
inline constexpr long manifestValueNotFoundCode = 4865; // a required key is missing or null
inline constexpr long manifestReadCorruptCode = 4864;   // not JSON, or a key of the wrong type

// Sorted keys, pretty-printed, absent optionals left out, no final line feed.
std::string encodeManifest(const Manifest& manifest);
// Strict about the six required keys; the optional four may be absent or null;
// other keys are ignored. No field's content is examined, except that the
// passkey lists and labels must be well formed: a damaged entry is refused
// with a ProofError naming it, never skipped.
Manifest decodeManifest(std::string_view bytes);

// Reads and decodes; no acceptance rule is applied.
Manifest readManifest(Files& files, const std::string& path);
// Enrollments call this before any ceremony or disk change.
void ensureManifestPathFree(Files& files, const std::string& path);
// Replaces whatever is at the path, atomically.
void writeManifest(Files& files, const Manifest& manifest, const std::string& path);
// An enrollment's first write: atomically, and only if the path is still free,
// since a file may have appeared there during the passkey ceremony.
void writeNewManifest(Files& files, const Manifest& manifest, const std::string& path);

// The record an enrollment writes: version 1, the relying party of its kind,
// the base64url text of the salt, the wrapped password, and the kind.
// Callers add the kind's optional fields.
Manifest enrollmentManifest(std::string_view relyingPartyID, std::string credentialText,
                            std::span<const std::uint8_t> prfSalt, std::string wrappedPassword,
                            std::string createdAt, std::string_view resourceKind);

// createdAt: ISO 8601 in UTC with whole seconds, e.g. 2026-01-31T09:15:00Z.
std::string manifestTimestamp(std::chrono::system_clock::time_point time);

}
