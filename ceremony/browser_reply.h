#pragma once

#include "common/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrolatch {

// What the page posts back, once checked: the passkey's credential identifier
// as base64url text, and its PRF output, decoded (32 bytes).
struct BrowserReply {
    std::string credentialID;
    SecretBytes prfOutput;
};

inline constexpr std::size_t browserReplyFieldBound = 2048; // characters of either field's text
inline constexpr std::size_t prfOutputSize = 32;

// Reads the posted JSON object. "credentialID" and "prfOutput" must be
// strings; other members are ignored and a repeated member counts with its
// last value, as any JSON decoder reads it. The PRF text goes from the body
// straight into wiped storage and from there into the decoded secret, so no
// ordinary string ever holds it.
//
// Fails with the decoder's description for a body that is not such an
// object, then with the reason the browser is told: a field past its bound,
// a credential that is not one of acceptedCredentials (when any are given),
// text that is not base64url, a PRF output of the wrong length.
BrowserReply readBrowserReply(std::span<const std::uint8_t> body, const std::vector<std::string>& acceptedCredentials);

}
