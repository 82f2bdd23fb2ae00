#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolatch {

// The texts the page shows, by mode; tests and the server share them.
struct ProofPageTexts {
    std::string_view title;         // also the h1 heading
    std::string_view buttonText;
    std::string_view runningStatus; // the first status while the ceremony runs
};
ProofPageTexts proofPageTexts(std::string_view mode);

inline constexpr std::string_view proofPageIntroduction =
    "This is a local-only Ferrolatch experiment. Safari will use an iCloud Keychain passkey and return a PRF result "
    "to the helper listening on this Mac.";
inline constexpr std::string_view proofPageWaitingStatus = "Waiting for you.";
inline constexpr std::string_view proofPageSecondConfirmationStatus =
    "Passkey created. Confirm once more to produce the PRF output…";
inline constexpr std::string_view proofPageCompletingStatus = "Passkey confirmed. Completing the local proof…";
inline constexpr std::string_view proofPageStoppedPrefix = "Proof stopped: ";
inline constexpr std::string_view proofPageNoWebAuthn = "This browser does not expose WebAuthn platform credentials.";
inline constexpr std::string_view proofPageNoPlatformAuthenticator =
    "No user-verifying platform authenticator is available.";
inline constexpr std::string_view proofPageNoPRF = "The selected passkey did not return a PRF result.";

// True for non-empty text of only A-Z a-z 0-9 - _: what may stand between the
// double quotes of the page's script without any escaping.
bool isBase64URLText(std::string_view text);

// What a ceremony for a volume with several passkeys adds: the other
// passkeys an "unlock" accepts, each with its own salt (credential, salt), and
// the passkeys whose authenticators an "enroll" must not make a new one on.
struct ProofPageChoices {
    std::vector<std::pair<std::string, std::string>> otherCredentials;
    std::vector<std::string> excludedCredentials;
};

// What one ceremony's page is made of. Every text value must already be
// base64url text (the caller checks those that come from a file); the
// mode picks the texts and the script's path.
struct ProofPageInputs {
    std::string mode;
    std::string token;  // in the page's address
    std::string userID; // the new passkey's user handle, in "enroll"
    std::string salt;   // the PRF input
    std::optional<std::string> existingCredential;
    ProofPageChoices choices;
    // A one-time secret that only the page carries, never its address: the
    // result is accepted only with it.
    std::string resultKey;
};

// The header field that carries the page's result key back.
inline constexpr std::string_view proofResultKeyField = "Ferrolatch-Result-Key";

// The self-contained page of one ceremony.
std::string proofPage(const ProofPageInputs& inputs);
}
