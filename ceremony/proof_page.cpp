/*
 * Builds the self-contained HTML page for one passkey ceremony. proofPageTexts picks the title,
 * button and first status by mode, and proofPage declares every input as a quoted JavaScript
 * constant before appending the fixed script. The script runs one WebAuthn create ("enroll") or
 * get (any other mode) with the PRF extension. It then posts the credential ID and PRF output as
 * base64url JSON to "/result/" plus the token, with the result key in the header named by
 * proofResultKeyField. Because literal adds no escaping, every value placed in the script must
 * first pass isBase64URLText.
 */
#include "ceremony/proof_page.h"

namespace ferrolatch {

namespace {

// Everything after the five constants. The base64url helpers follow the
// server's rules; the PRF result is posted exactly as the server reads it.
constexpr std::string_view proofScript = R"JS(
const statusElement = document.getElementById("status");
const button = document.getElementById("go");
function fromBase64URL(text) {
  let base64 = text.replace(/-/g, "+").replace(/_/g, "/");
  while (base64.length % 4 !== 0) base64 += "=";
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
function toBase64URL(buffer) {
  const bytes = new Uint8Array(buffer);
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
function randomChallenge() {
  return crypto.getRandomValues(new Uint8Array(32));
}
const challenge = randomChallenge();
function prfResultOf(credential) {
  const results = credential.getClientExtensionResults();
  return results && results.prf && results.prf.results ? results.prf.results.first : undefined;
}
function assertCredential(credentialText) {
  // Several passkeys: one request lists them all, each evaluated on its own salt.
  const choices = [[credentialText, salt]].concat(otherCredentials);
  const prf = choices.length === 1
    ? { eval: { first: fromBase64URL(salt) } }
    : { evalByCredential: Object.fromEntries(choices.map(([id, own]) => [id, { first: fromBase64URL(own) }])) };
  return navigator.credentials.get({
    publicKey: {
      challenge: randomChallenge(),
      rpId: "localhost",
      allowCredentials: choices.map(([id]) => ({ type: "public-key", id: fromBase64URL(id) })),
      userVerification: "required",
      extensions: { prf }
    }
  });
}
function show(text) {
  statusElement.textContent = text;
}
class ProofStop extends Error {}
async function ceremony() {
  if (!window.PublicKeyCredential || typeof PublicKeyCredential.isUserVerifyingPlatformAuthenticatorAvailable !== "function")
    throw new ProofStop(NO_WEBAUTHN);
  if (!(await PublicKeyCredential.isUserVerifyingPlatformAuthenticatorAvailable()))
    throw new ProofStop(NO_PLATFORM_AUTHENTICATOR);
  show(RUNNING_STATUS);
  let credentialText;
  let prf;
  if (mode === "enroll") {
    const credential = await navigator.credentials.create({
      publicKey: {
        challenge,
        rp: { id: "localhost", name: "Ferrolatch local proof" },
        user: { id: fromBase64URL(userID), name: "ferrolatch-proof", displayName: "Ferrolatch proof" },
        pubKeyCredParams: [{ type: "public-key", alg: -7 }, { type: "public-key", alg: -257 }],
        timeout: 120000,
        attestation: "none",
        authenticatorSelection: { residentKey: "required", requireResidentKey: true, userVerification: "required" },
        excludeCredentials: excludedCredentials.map((id) => ({ type: "public-key", id: fromBase64URL(id) })),
        extensions: { prf: { eval: { first: fromBase64URL(salt) } } }
      }
    });
    credentialText = toBase64URL(credential.rawId);
    prf = prfResultOf(credential);
    if (!prf) {
      show(SECOND_CONFIRMATION_STATUS);
      prf = prfResultOf(await assertCredential(credentialText));
    }
  } else {
    const credential = await assertCredential(existingCredential);
    credentialText = toBase64URL(credential.rawId);
    prf = prfResultOf(credential);
  }
  if (!prf) throw new ProofStop(NO_PRF);
  show(COMPLETING_STATUS);
  const answer = await fetch("/result/" + token, {
    method: "POST",
    headers: { "Content-Type": "application/json", [RESULT_KEY_FIELD]: resultKey },
    body: JSON.stringify({ credentialID: credentialText, prfOutput: toBase64URL(prf) })
  });
  const text = await answer.text();
  if (!answer.ok) throw new ProofStop(text);
  show(text);
}
button.addEventListener("click", async () => {
  button.disabled = true;
  try {
    await ceremony();
  } catch (error) {
    show(STOPPED_PREFIX + (error && error.message ? error.message : String(error)));
    button.disabled = false;
  }
});
)JS";

// The page's own fixed texts, as JavaScript string literals (none holds a
// quote or a backslash).
std::string literal(std::string_view text)
{
    // Only wraps the text in double quotes, so literal("abc") yields "abc" with its quotes; any
    // quote or backslash in the text would end or change the literal.
    return "\"" + std::string(text) + "\"";
}

}

// Every mode other than "enroll" gets the unlock texts, just as the script takes its create path
// only for "enroll" and asserts otherwise.
ProofPageTexts proofPageTexts(std::string_view mode)
{
    if (mode == "enroll")
        return {"Create Ferrolatch proof passkey", "Create passkey", "Creating the proof passkey…"};
    return {"Unlock Ferrolatch proof", "Use passkey", "Requesting the proof passkey…"};
}

bool isBase64URLText(std::string_view text)
{
    // An empty value is refused, so a missing token, salt or credential cannot become an empty
    // literal.
    if (text.empty())
        return false;
    for (char c : text) {
        // Exactly the 64-character base64url alphabet; '=' padding is refused, which matches
        // toBase64URL in the script stripping it and fromBase64URL restoring it before decoding.
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

std::string proofPage(const ProofPageInputs& inputs)
{
    // The same texts fill the title, the heading, the button and RUNNING_STATUS, so the page and
    // the texts shared with tests stay in step.
    ProofPageTexts texts = proofPageTexts(inputs.mode);
    std::string page;
    page += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
    page += "<title>" + std::string(texts.title) + "</title>\n";
    page += "<style>\n"
            ":root { color-scheme: light dark; font: 16px system-ui; }\n"
            "body { max-width: 42rem; margin: 12vh auto; padding: 2rem; }\n"
            "button { font: inherit; padding: .8rem 1.2rem; }\n"
            "#status { margin-top: 1.25rem; white-space: pre-wrap; }\n"
            "</style>\n</head>\n<body>\n";
    page += "<h1>" + std::string(texts.title) + "</h1>\n";
    page += "<p>" + std::string(proofPageIntroduction) + "</p>\n";
    page += "<button id=\"go\">" + std::string(texts.buttonText) + "</button>\n";
    page += "<div id=\"status\">" + std::string(proofPageWaitingStatus) + "</div>\n";
    // The script comes after the button and the status element, so its top-level getElementById
    // calls find both.
    page += "<script>\n";
    page += "const mode = " + literal(inputs.mode) + ";\n";
    page += "const token = " + literal(inputs.token) + ";\n";
    page += "const userID = " + literal(inputs.userID) + ";\n";
    page += "const salt = " + literal(inputs.salt) + ";\n";
    // Written as null when absent; only the non-"enroll" path reads it, passing it to
    // assertCredential as the first allowed credential.
    page += "const existingCredential = "
        + (inputs.existingCredential ? literal(*inputs.existingCredential) : "null") + ";\n";
    // Each other passkey becomes a [credential, salt] pair, for example [["a", "s1"], ["b",
    // "s2"]]. The script puts [existingCredential or the new credential, salt] in front, so with
    // no others there is one choice and the PRF uses eval rather than evalByCredential.
    std::string others;
    for (const auto& [credential, credentialSalt] : inputs.choices.otherCredentials)
        others += std::string(others.empty() ? "" : ", ") + "[" + literal(credential) + ", " + literal(credentialSalt)
            + "]";
    page += "const otherCredentials = [" + others + "];\n";
    std::string excluded;
    // Becomes the excludeCredentials list of the "enroll" create call; an empty list gives "[]"
    // and excludes nothing.
    for (const std::string& credential : inputs.choices.excludedCredentials)
        excluded += std::string(excluded.empty() ? "" : ", ") + literal(credential);
    page += "const excludedCredentials = [" + excluded + "];\n";
    // The key travels only in the page body and comes back in the header named by
    // RESULT_KEY_FIELD, never in the posted address.
    page += "const resultKey = " + literal(inputs.resultKey) + ";\n";
    page += "const RESULT_KEY_FIELD = " + literal(proofResultKeyField) + ";\n";
    page += "const RUNNING_STATUS = " + literal(texts.runningStatus) + ";\n";
    page += "const SECOND_CONFIRMATION_STATUS = " + literal(proofPageSecondConfirmationStatus) + ";\n";
    page += "const COMPLETING_STATUS = " + literal(proofPageCompletingStatus) + ";\n";
    page += "const STOPPED_PREFIX = " + literal(proofPageStoppedPrefix) + ";\n";
    page += "const NO_WEBAUTHN = " + literal(proofPageNoWebAuthn) + ";\n";
    page += "const NO_PLATFORM_AUTHENTICATOR = " + literal(proofPageNoPlatformAuthenticator) + ";\n";
    page += "const NO_PRF = " + literal(proofPageNoPRF) + ";\n";
    // Appended last, after every constant it refers to.
    page += proofScript;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

}
