#pragma once

#include "ceremony/browser_reply.h"
#include "ceremony/proof_page.h"
#include "ceremony/proof_server.h"
#include "platform/loopback_sockets.h"
#include "platform/main_loop.h"

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>

namespace ferrolatch {

// What one browser ceremony reaches. openURL opens the page in the browser
// and returns without waiting for it; its failure ends the ceremony.
struct BrowserCeremonyServices {
    LoopbackSockets& sockets;
    std::function<void(const std::string& url)> openURL;
    std::ostream& out;
    Clock& clock;
    double deadlineSeconds = 300.0;
    // However slowly a client sends, its request is read for no longer than
    // this (and never past the deadline).
    double requestReadSeconds = 10.0;
};

inline constexpr int proofServerBacklog = 8;
// Connections served at once. Each costs nothing while it is silent, and one
// that sends too slowly is cut off, so stray local clients cannot hold the
// browser's own requests back.
inline constexpr std::size_t proofServerConnectionBound = 256;
// Ports tried before giving up when someone else holds an address of each.
inline constexpr int proofServerListenAttempts = 16;

inline constexpr const char* proofPageOpenedTwiceMessage =
    "the proof page was opened twice; another program may have read its address";

// Runs on a reply that passed the ceremony's own checks, before the page is
// answered: its failure is the refusal the page shows, and the ceremony's
// failure. A caller that can tell a wrong PRF output (by unwrapping) checks
// it here, so the page never reports success for it.
using BrowserReplyCheck = std::function<void(const BrowserReply&)>;

// Serves the proof page on every address of localhost until the page posts
// an acceptable result, the first rejected one, or the deadline. mode is
// "enroll" or "unlock"; expectedCredential, given in "unlock", must be
// base64url text and is refused before anything is opened otherwise. For a
// volume with several passkeys, choices lists the others an "unlock" also
// accepts (each with its salt, base64url) or those an "enroll" must not
// join; the same check applies to every credential in them.
//
// The page is served once: a second request for it means someone else has
// its address, and ends the ceremony. A result is taken only from the page
// itself: with the page's result key, from its origin, as JSON; any other
// post is forbidden and the ceremony waits on.
BrowserReply runBrowserCeremony(BrowserCeremonyServices& services, const std::string& mode,
                                std::span<const std::uint8_t> salt, const std::optional<std::string>& expectedCredential,
                                const ProofPageChoices& choices = {}, const BrowserReplyCheck& check = {});

}
