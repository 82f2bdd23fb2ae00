/*
 * Exercises the simulated passkey service end to end. Each test lays out a folder with a keychain
 * directory, an entitlements plist, security-key stores and plug markers. It builds a fresh
 * service over that folder, sends registration or assertion requests, and runs a headless main
 * loop until a Recorder delegate gets its answer. Scripted sheets approve, cancel or pick an
 * authenticator, and stores written by one service are read by the next, so a test can enrol and
 * then use the passkey. PRF outputs are checked against an HMAC computed here from the stored
 * secret, and refusals against the platform's error domain, code and text.
 */
#include "common/errors.h"
#include "platform/headless/headless_main_loop.h"
#include "platform/headless/scripted_ui.h"
#include "platform/macsim/passkey_authenticator.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace ferrolatch;

namespace {

// Relying party used by every request here and by the default entitlements; the expected error
// texts below spell it out.
const std::string domain = "ferrolatch.example";

// Builds a minimal plist whose associated-domains array holds one entry, such as
// "webcredentials:ferrolatch.example". The entry is spliced in as given, which lets a case add
// extra elements or a raw NUL.
std::string entitlements(const std::string& associatedDomain)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>com.apple.developer.associated-domains</key><array><string>)"
        + associatedDomain + R"(</string></array>
</dict></plist>
)";
}


// HMAC-SHA-256 built from two plain SHA-256 passes, independent of the code under test.
Bytes sha256(const Bytes& message)
{
    // EVP_Digest writes the digest in place; the written length is not read, since SHA-256 always
    // yields 32 bytes.
    Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// The salt is first hashed behind its label, then keyed with the credential's stored secret, so a
// test can predict the service's PRF output from the store alone.
Bytes referencePrf(std::span<const std::uint8_t> secret, const Bytes& salt)
{
    // The explicit length of 13 keeps the trailing NUL in the label; built from the literal alone,
    // the view would stop at 12 bytes.
    const std::string_view label("WebAuthn PRF\0", 13);
    Bytes input(label.size() + salt.size());
    std::copy(label.begin(), label.end(), input.begin());
    std::copy(salt.begin(), salt.end(), input.begin() + static_cast<std::ptrdiff_t>(label.size()));
    Bytes message = sha256(input);

    // The secret is zero-padded to the 64-byte SHA-256 block, so it must be at most 64 bytes; the
    // stored secrets used here are 32.
    Bytes key(64, 0);
    std::copy(secret.begin(), secret.end(), key.begin());
    Bytes inner(64), outer(64);
    // Inner and outer pads give HMAC = SHA-256((key^0x5c) || SHA-256((key^0x36) || message)).
    for (std::size_t index = 0; index < key.size(); ++index) {
        inner[index] = static_cast<std::uint8_t>(key[index] ^ 0x36);
        outer[index] = static_cast<std::uint8_t>(key[index] ^ 0x5c);
    }
    inner.insert(inner.end(), message.begin(), message.end());
    Bytes innerDigest = sha256(inner);
    outer.insert(outer.end(), innerDigest.begin(), innerDigest.end());
    return sha256(outer);
}

// Copies a secret into plain bytes so EXPECT_EQ can compare it with referencePrf's output.
Bytes asBytes(const SecretBytes& secret) { return Bytes(secret.bytes().begin(), secret.bytes().end()); }

// Delegate that keeps whichever answer arrives and counts answers of both kinds, so tests can wait
// on calls and check there was exactly one.
struct Recorder final : PasskeyAuthorizationDelegate {
    std::unique_ptr<Window> window;
    std::optional<PasskeyCredential> credential;
    std::exception_ptr error;
    int calls = 0;

    // The window created here is the presentation anchor handed to the service.
    explicit Recorder(Ui& ui) : window(ui.createWindow({"Ferrolatch"})) {}
    Window& presentationAnchor() override { return *window; }
    void didCompleteWithAuthorization(PasskeyCredential c) override { credential = std::move(c); ++calls; }
    void didCompleteWithError(std::exception_ptr e) override { error = e; ++calls; }

    // Rethrows the stored exception to get at a PlatformError. Any other exception yields a
    // placeholder with code 0, so expectations fail instead of an exception escaping the test.
    PlatformError platformError() const
    {
        try {
            std::rethrow_exception(error);
        } catch (const PlatformError& e) {
            return e;
        } catch (...) {
        }
        return PlatformError("none", 0, "not a platform error");
    }
};

// The manual clock means the loop advances only through queued work. The constructor writes
// entitlements that associate the app with the domain for web credentials.
struct AuthenticatorFixture : ::testing::Test {
    ferrolatch::testing::TemporaryFolder folder {"passkeys"};
    std::filesystem::path directory = folder.path();
    ManualClock clock;
    HeadlessMainLoop loop {clock};

    AuthenticatorFixture()
    {
        std::filesystem::create_directories(directory / "Keychains");
        writeEntitlements(entitlements("webcredentials:" + domain));
    }

    // Overwrites the file; services created afterwards read the new text, which the refusal cases
    // rely on.
    void writeEntitlements(const std::string& text) { std::ofstream(directory / "app.entitlements") << text; }

    // Each call makes a new service over the same folders, so passkeys saved by one service are
    // seen by the next. Its arguments are the keychain folder, the entitlements file, the
    // application identifier, the security-key store folder and the plug-marker folder.
    SimulatedPasskeyService service(Ui& ui)
    {
        return SimulatedPasskeyService(loop, ui,
                                       {(directory / "Keychains").string(), (directory / "app.entitlements").string(),
                                        "T4QW8ZR2LM.com.quorvel.ferrolatch", (directory / "keys").string(),
                                        (directory / "plugged").string()});
    }

    // Runs one request to its answer.
    void perform(SimulatedPasskeyService& passkeys, const PasskeyRequest& request, Recorder& recorder)
    {
        // The returned authorization is kept alive until the answer arrives, because destroying it
        // stops the callback.
        auto authorization = passkeys.performRequest(request, recorder);
        // A call counted here would mean the delegate was answered from inside performRequest
        // rather than from the loop.
        EXPECT_EQ(recorder.calls, 0) << "answered synchronously";
        loop.runUntil([&] { return recorder.calls > 0; });
    }
};

// Registration with a fixed challenge, a fixed user handle and only a first PRF salt; the user
// handle reappears later as the stored userHandle.
PasskeyRegistrationRequest registration(const Bytes& salt)
{
    PasskeyRegistrationRequest request;
    request.relyingPartyIdentifier = domain;
    request.challenge = Bytes(32, 7);
    request.name = "Ferrolatch";
    request.userID = Bytes(32, 9);
    request.displayName = "Ferrolatch disk unlock";
    request.userVerification = UserVerification::Required;
    request.prf = PrfInputValues {salt, std::nullopt};
    return request;
}

// Assertion allowing one credential, with its PRF inputs keyed by that credential's identifier;
// removing that map entry asks for no PRF.
PasskeyAssertionRequest assertion(const Bytes& credential, const Bytes& salt)
{
    PasskeyAssertionRequest request;
    request.relyingPartyIdentifier = domain;
    request.challenge = Bytes(32, 3);
    request.allowedCredentials = {credential};
    request.userVerification = UserVerification::Required;
    request.perCredentialPrfInputValues[credential] = PrfInputValues {salt, std::nullopt};
    return request;
}

// Script approving count sheets with Continue; approvals(2) gives [{"expect": "", "button":
// "Continue"},{"expect": "", "button": "Continue"}].
std::string approvals(int count)
{
    std::string script = "[";
    for (int index = 0; index < count; ++index)
        script += std::string(index ? "," : "") + R"({"expect": "", "button": "Continue"})";
    return script + "]";
}

}

TEST_F(AuthenticatorFixture, RegistersThenAssertsWithAKnownAnswerPrf)
{
    // Five approvals, one per sheet: the registration, two assertions, the second registration and
    // the assertion without PRF.
    ScriptedUi ui(parseUiScript(approvals(5)), "");
    auto passkeys = service(ui);
    Bytes salt(32, 0x5a);

    Recorder enrolled(ui);
    perform(passkeys, registration(salt), enrolled);
    ASSERT_TRUE(enrolled.credential) << "error instead of a credential";
    EXPECT_EQ(enrolled.credential->kind, PasskeyCredential::Kind::PlatformRegistration);
    // Credential identifiers are 20 bytes, the same length the unknown-credential case uses.
    EXPECT_EQ(enrolled.credential->credentialID.size(), 20u);
    ASSERT_TRUE(enrolled.credential->prf && enrolled.credential->prf->first);

    auto stored = passkeys.storedPasskeys();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].relyingParty, domain);
    EXPECT_EQ(stored[0].userHandle, Bytes(32, 9));
    EXPECT_EQ(stored[0].userName, "Ferrolatch");
    // The PRF result must equal the HMAC of the stored secret over the labelled, hashed salt.
    EXPECT_EQ(asBytes(*enrolled.credential->prf->first), referencePrf(stored[0].secret.bytes(), salt));

    struct stat status {};
    ASSERT_EQ(stat(passkeys.storePath().c_str(), &status), 0);
    // The store file holds secrets, so only its owner may read or write it.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // The same credential and salt give the same output; another salt does not.
    Recorder again(ui);
    perform(passkeys, assertion(enrolled.credential->credentialID, salt), again);
    ASSERT_TRUE(again.credential && again.credential->prf && again.credential->prf->first);
    EXPECT_EQ(again.credential->kind, PasskeyCredential::Kind::PlatformAssertion);
    EXPECT_EQ(again.credential->credentialID, enrolled.credential->credentialID);
    EXPECT_TRUE(again.credential->prf->first->equals(enrolled.credential->prf->first->bytes()));

    Recorder otherSalt(ui);
    // A salt of 0x5b bytes instead of 0x5a must change the output for the same credential.
    perform(passkeys, assertion(enrolled.credential->credentialID, Bytes(32, 0x5b)), otherSalt);
    ASSERT_TRUE(otherSalt.credential && otherSalt.credential->prf);
    EXPECT_FALSE(otherSalt.credential->prf->first->equals(enrolled.credential->prf->first->bytes()));

    // A second credential has its own secret.
    Recorder second(ui);
    perform(passkeys, registration(salt), second);
    ASSERT_TRUE(second.credential && second.credential->prf);
    EXPECT_NE(second.credential->credentialID, enrolled.credential->credentialID);
    EXPECT_FALSE(second.credential->prf->first->equals(enrolled.credential->prf->first->bytes()));
    // Both registrations stay in the one keychain store.
    EXPECT_EQ(passkeys.storedPasskeys().size(), 2u);

    // Without PRF inputs for the credential, the assertion carries no PRF result.
    Recorder withoutPrf(ui);
    auto request = assertion(enrolled.credential->credentialID, salt);
    // Clearing the map leaves the credential allowed but gives it no PRF inputs.
    request.perCredentialPrfInputValues.clear();
    perform(passkeys, request, withoutPrf);
    ASSERT_TRUE(withoutPrf.credential);
    EXPECT_FALSE(withoutPrf.credential->prf);
}

TEST_F(AuthenticatorFixture, RefusalsComeAsThePlatformsErrors)
{
    // Each case writes its entitlements, builds a service with its own script and expects a
    // platform error. A "[]" script means no sheet may show.
    struct Case {
        const char* name;
        std::string entitlements;
        bool knownCredential;
        const char* script; // a sheet shown where none is expected fails the script
        long code;
        std::string description;
    } cases[] = {
        {"not associated", entitlements("webcredentials:other.example"), true, "[]", authorizationErrorFailed,
         "The operation couldn’t be completed. Application with identifier T4QW8ZR2LM.com.quorvel.ferrolatch is not "
         "associated with domain ferrolatch.example"},
        {"associated only as applinks", entitlements("applinks:" + domain), true, "[]", authorizationErrorFailed,
         "The operation couldn’t be completed. Application with identifier T4QW8ZR2LM.com.quorvel.ferrolatch is not "
         "associated with domain ferrolatch.example"},
        {"unknown credential", entitlements("webcredentials:" + domain), false, "[]", authorizationErrorFailed,
         "The operation couldn’t be completed. No credentials available for login."},
        // A raw NUL is no XML at all, so the association it carries does not count.
        {"entitlements with a raw NUL",
         entitlements("webcredentials:" + domain + "</string><string>a" + std::string(1, '\0') + "b"), true, "[]",
         authorizationErrorFailed,
         "The operation couldn’t be completed. Application with identifier T4QW8ZR2LM.com.quorvel.ferrolatch is not "
         "associated with domain ferrolatch.example"},
        {"cancelled sheet", entitlements("webcredentials:" + domain), true, R"([{"expect": "Sign in to ferrolatch.example", "button": "Cancel"}])",
         authorizationErrorCanceled,
         "The operation couldn’t be completed. (com.apple.AuthenticationServices.AuthorizationError error 1001.)"},
    };
    // The credential is enrolled under the default entitlements before any case changes them, so
    // the known-credential cases refer to a passkey that exists.
    ScriptedUi enrolUi(parseUiScript(approvals(1)), "");
    auto enrolService = service(enrolUi);
    Recorder enrolled(enrolUi);
    perform(enrolService, registration(Bytes(32, 1)), enrolled);
    ASSERT_TRUE(enrolled.credential);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeEntitlements(c.entitlements);
        ScriptedUi ui(parseUiScript(c.script), "");
        auto passkeys = service(ui);
        Recorder recorder(ui);
        // The unknown credential is 20 bytes of 0xee: the length of a real identifier, but never
        // registered.
        Bytes credential = c.knownCredential ? enrolled.credential->credentialID : Bytes(20, 0xee);
        perform(passkeys, assertion(credential, Bytes(32, 1)), recorder);
        ASSERT_TRUE(recorder.error);
        EXPECT_EQ(recorder.platformError().domain(), authorizationErrorDomain);
        EXPECT_EQ(recorder.platformError().code(), c.code);
        EXPECT_EQ(recorder.platformError().what(), c.description);
        // No answers may be left, which for the cancel case shows its sheet was really shown.
        EXPECT_EQ(ui.answersLeft(), 0u);
    }
}

TEST_F(AuthenticatorFixture, ScriptFailuresReachTheDelegate)
{
    // This expectation does not match the registration sheet, so the script fails. The test checks
    // that the failure reaches the delegate as a ProofError and that no passkey is saved.
    ScriptedUi ui(parseUiScript(R"([{"expect": "Sign in", "button": "Continue"}])"), "");
    auto passkeys = service(ui);
    Recorder recorder(ui);
    perform(passkeys, registration(Bytes(32, 1)), recorder);
    ASSERT_TRUE(recorder.error);
    EXPECT_THROW(std::rethrow_exception(recorder.error), ProofError);
    EXPECT_TRUE(passkeys.storedPasskeys().empty());
}

namespace {

// A sheet during which something cancels the request, as a time-out would.
struct CancellingUi final : Ui {
    // Supplies windows only; its empty script is never asked to answer a sheet.
    ScriptedUi windows {{}, ""};
    std::function<void()> duringSheet;
    int sheets = 0;
    int aborts = 0;
    void prepareApplication() override {}
    void activate() override {}
    void beep() override {}
    Size layoutSize(const Alert&) override { return {}; }
    // Counts each sheet and runs the hook while the sheet is up. Once abortModal has been called,
    // the sheet reports the aborted response.
    long runModal(Alert&) override
    {
        ++sheets;
        if (duringSheet)
            duringSheet();
        return aborts ? alertAbortedResponse : alertFirstButtonReturn;
    }
    void abortModal() override { ++aborts; }
    std::unique_ptr<Window> createWindow(const WindowDescription& d) override { return windows.createWindow(d); }
};

}

TEST_F(AuthenticatorFixture, CancelBeforeOrDuringTheSheetAnswersCanceledOnce)
{
    CancellingUi ui;
    auto passkeys = service(ui);

    Recorder before(ui);
    auto early = passkeys.performRequest(registration(Bytes(32, 1)), before);
    // Cancelling twice before the loop runs must still give one answer and show no sheet.
    early->cancel();
    early->cancel();
    loop.runUntil([&] { return before.calls > 0; });
    // Posting a stop and running drains work that is already queued, so a second answer would show
    // in calls.
    loop.post([&] { loop.stop(); });
    loop.run(); // let anything else queued run
    EXPECT_EQ(before.calls, 1);
    EXPECT_EQ(before.platformError().code(), authorizationErrorCanceled);
    EXPECT_EQ(ui.sheets, 0);

    Recorder during(ui);
    std::unique_ptr<PasskeyAuthorization> running;
    // The hook cancels from within the modal. This only works because running is assigned before
    // the loop runs, which relies on performRequest not showing the sheet synchronously.
    ui.duringSheet = [&] { running->cancel(); };
    running = passkeys.performRequest(registration(Bytes(32, 1)), during);
    loop.runUntil([&] { return during.calls > 0; });
    // The cancel aborts the modal once, and the cancelled registration stores nothing.
    EXPECT_EQ(ui.aborts, 1);
    EXPECT_EQ(during.calls, 1);
    EXPECT_EQ(during.platformError().code(), authorizationErrorCanceled);
    EXPECT_TRUE(passkeys.storedPasskeys().empty());
}

TEST_F(AuthenticatorFixture, DestroyedAuthorizationNeverCallsBack)
{
    ScriptedUi ui(parseUiScript("[]"), "");
    auto passkeys = service(ui);
    Recorder recorder(ui);
    // The authorization is destroyed at once, and draining the loop afterwards must leave the
    // delegate unanswered.
    passkeys.performRequest(registration(Bytes(32, 1)), recorder).reset();
    loop.post([&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(recorder.calls, 0);
}

TEST_F(AuthenticatorFixture, APasskeyTheStoreCouldNotReadBackIsRefusedAndTheOthersKept)
{
    ScriptedUi ui(parseUiScript(approvals(2)), "");
    auto passkeys = service(ui);
    Recorder first(ui);
    perform(passkeys, registration(Bytes(32, 1)), first);
    ASSERT_TRUE(first.credential);

    auto request = registration(Bytes(32, 1));
    // A line feed in the name cannot be written to the line-based store, so this registration must
    // fail.
    request.name = "Ferrolatch\nsecond line";
    Recorder refused(ui);
    perform(passkeys, request, refused);
    ASSERT_TRUE(refused.error);
    EXPECT_THROW(std::rethrow_exception(refused.error), ProofError);

    // The failed write leaves the earlier passkey in place.
    auto stored = passkeys.storedPasskeys();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].credentialID, first.credential->credentialID);
}

TEST(PasskeyStore, RoundTripsAndRefusesDamage)
{
    std::vector<StoredPasskey> passkeys;
    // An empty user handle and a secret whose last byte is set check that empty fields and the end
    // of the secret survive the round trip.
    passkeys.push_back({Bytes {1, 2, 0xff}, "ferrolatch.example", Bytes {}, "Ferrolatch", SecretBytes(32)});
    passkeys.back().secret.data()[31] = 0xab;
    SecretBytes file = encodePasskeyStore(passkeys);
    auto decoded = decodePasskeyStore(file.bytes());
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].credentialID, (Bytes {1, 2, 0xff}));
    EXPECT_TRUE(decoded[0].userHandle.empty());
    EXPECT_TRUE(decoded[0].secret.equals(passkeys[0].secret.bytes()));

    // What the decoder would refuse is never written.
    struct Unreadable {
        const char* name;
        void (*spoil)(StoredPasskey&);
    } unreadable[] = {
        {"empty identifier", [](StoredPasskey& p) { p.credentialID.clear(); }},
        {"empty relying party", [](StoredPasskey& p) { p.relyingParty.clear(); }},
        {"tab in the relying party", [](StoredPasskey& p) { p.relyingParty += "\tx"; }},
        {"line feed in the user name", [](StoredPasskey& p) { p.userName += "\nx"; }},
        {"short secret", [](StoredPasskey& p) { p.secret = SecretBytes(31); }},
    };
    for (const Unreadable& u : unreadable) {
        SCOPED_TRACE(u.name);
        std::vector<StoredPasskey> spoilt;
        spoilt.push_back({Bytes {1}, "ferrolatch.example", Bytes {}, "Ferrolatch", SecretBytes(32)});
        u.spoil(spoilt.back());
        EXPECT_THROW(encodePasskeyStore(spoilt), ProofError);
    }

    // The cases below build on this layout: a header line, then records of hex credential
    // identifier, relying party, hex user handle, user name and 64 hex digits of secret, separated
    // by tabs and ended by a line feed.
    const std::string header = "ferrolatch-macsim-passkeys 1\n";
    const std::string secret(64, 'a');
    struct Case {
        std::string file;
        const char* error;
    } cases[] = {
        {"", "the passkey store of the virtual Mac has an unknown format"},
        {"other 1\n", "the passkey store of the virtual Mac has an unknown format"},
        {header + "01\trp\t\tname\t" + secret, "the passkey store of the virtual Mac is truncated at line 2"},
        {header + "01\trp\t\tname\n", "the passkey store of the virtual Mac is damaged at line 2"},
        {header + "0g\trp\t\tname\t" + secret + "\n", "the passkey store of the virtual Mac is damaged at line 2"},
        {header + "01\trp\t\tname\t" + secret.substr(2) + "\n", "the passkey store of the virtual Mac is damaged at line 2"},
        {header + "\trp\t\tname\t" + secret + "\n", "the passkey store of the virtual Mac is damaged at line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            // The string's bytes are decoded directly; only a ProofError with the exact message
            // counts as a pass.
            decodePasskeyStore(std::span(reinterpret_cast<const std::uint8_t*>(c.file.data()), c.file.size()));
            ADD_FAILURE() << "accepted";
        } catch (const ProofError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

namespace {

// A security key of the fixture's user, plugged in or not.
void addSecurityKey(const std::filesystem::path& directory, const std::string& name, bool plugged)
{
    // Each key is an initially empty store file named after it under keys; a file of the same name
    // under plugged marks it as inserted.
    std::filesystem::create_directories(directory / "keys");
    writePasskeyStore((directory / "keys" / (name + ".db")).string(), {});
    std::filesystem::create_directories(directory / "plugged");
    if (plugged)
        std::ofstream(directory / "plugged" / name) << "";
}

// Script that answers one sheet with the named button.
std::string answering(const std::string& button) { return R"([{"expect": "", "button": ")" + button + R"("}])"; }

}

TEST_F(AuthenticatorFixture, ANewPasskeyGoesWhereNoExcludedCredentialIsAndElsewhereNot)
{
    addSecurityKey(directory, "Blue", true);
    addSecurityKey(directory, "Drawer", false);
    ScriptedUi firstUi(parseUiScript(approvals(1)), "");
    auto firstService = service(firstUi);
    Recorder first(firstUi);
    perform(firstService, registration(Bytes(32, 1)), first);
    ASSERT_TRUE(first.credential);
    EXPECT_EQ(firstService.storedPasskeys().size(), 1u) << "Continue keeps to the iCloud Keychain";

    // The iCloud Keychain holds the excluded credential: only the plugged key is offered.
    std::string transcript = (directory / "transcript.jsonl").string();
    ScriptedUi spareUi(parseUiScript(approvals(1)), transcript);
    auto spareService = service(spareUi);
    Recorder spare(spareUi);
    auto request = registration(Bytes(32, 2));
    // Excluding the keychain credential leaves the plugged key Blue as the only place for the new
    // passkey; Drawer is unplugged and so never offered.
    request.excludedCredentials = {first.credential->credentialID};
    perform(spareService, request, spare);
    ASSERT_TRUE(spare.credential) << spare.platformError().what();
    std::vector<StoredPasskey> onKey = readPasskeyStore((directory / "keys" / "Blue.db").string());
    ASSERT_EQ(onKey.size(), 1u);
    EXPECT_EQ(onKey[0].credentialID, spare.credential->credentialID);
    // The PRF is derived from the secret saved on the key, not in the keychain.
    EXPECT_EQ(asBytes(*spare.credential->prf->first), referencePrf(onKey[0].secret.bytes(), Bytes(32, 2)));
    // The transcript records each sheet's text and buttons as JSON lines, so the checks below can
    // find them.
    std::ostringstream read;
    read << std::ifstream(transcript).rdbuf();
    std::string all = read.str();
    EXPECT_NE(all.find("will be saved on your security key \u201cBlue\u201d"), std::string::npos) << all;
    EXPECT_NE(all.find(R"("buttons":[{"destructive":false,"title":"Continue"},{"destructive":false,"title":"Cancel"}])"),
              std::string::npos)
        << all;

    // Both hold one: the platform refuses without a sheet.
    ScriptedUi noUi(parseUiScript("[]"), "");
    auto refusing = service(noUi);
    Recorder refused(noUi);
    // With the key's credential excluded too, every offered authenticator holds an excluded
    // credential, so no sheet shows and Blue's store still holds one passkey.
    request.excludedCredentials.push_back(spare.credential->credentialID);
    perform(refusing, request, refused);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.platformError().code(), authorizationErrorMatchedExcludedCredential);
    EXPECT_EQ(refused.platformError().what(),
              std::string("The operation couldn’t be completed. (com.apple.AuthenticationServices.AuthorizationError "
                          "error 1006.)"));
    EXPECT_EQ(readPasskeyStore((directory / "keys" / "Blue.db").string()).size(), 1u);
}

TEST_F(AuthenticatorFixture, OneSheetOffersEveryAuthenticatorThatHoldsAnAllowedPasskey)
{
    addSecurityKey(directory, "Blue", true);
    // The first registration goes to the keychain and the second to the key, leaving one passkey
    // in each store.
    ScriptedUi setUp(parseUiScript(R"([{"expect": "", "button": "Continue"},
        {"expect": "", "button": "Use Security Key \u201cBlue\u201d"}])"),
                     "");
    auto setUpService = service(setUp);
    Recorder inKeychain(setUp), onKey(setUp);
    perform(setUpService, registration(Bytes(32, 1)), inKeychain);
    perform(setUpService, registration(Bytes(32, 1)), onKey);
    ASSERT_TRUE(inKeychain.credential && onKey.credential);
    EXPECT_EQ(readPasskeyStore((directory / "keys" / "Blue.db").string()).size(), 1u);

    // Each credential's PRF on its own salt; the button picks the authenticator.
    PasskeyAssertionRequest both = assertion(inKeychain.credential->credentialID, Bytes(32, 0xa1));
    // Both credentials are allowed, each with its own salt, so the PRF output shows which
    // credential answered.
    both.allowedCredentials.push_back(onKey.credential->credentialID);
    both.perCredentialPrfInputValues[onKey.credential->credentialID] = PrfInputValues {Bytes(32, 0xb2), std::nullopt};
    struct Case {
        std::string button;
        const PasskeyCredential& expected;
        Bytes salt;
        std::string store;
    };
    const Case cases[] = {
        {"Continue", *inKeychain.credential, Bytes(32, 0xa1), (directory / "Keychains" / "ferrolatch-platform-passkeys.db").string()},
        {"Use Security Key \u201cBlue\u201d", *onKey.credential, Bytes(32, 0xb2), (directory / "keys" / "Blue.db").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        ScriptedUi ui(parseUiScript(answering(c.button)), "");
        auto passkeys = service(ui);
        Recorder asserted(ui);
        perform(passkeys, both, asserted);
        ASSERT_TRUE(asserted.credential);
        EXPECT_EQ(asserted.credential->credentialID, c.expected.credentialID);
        // Each store holds exactly one passkey, so at(0) is the expected credential's secret.
        EXPECT_EQ(asBytes(*asserted.credential->prf->first),
                  referencePrf(readPasskeyStore(c.store).at(0).secret.bytes(), c.salt));
    }

    // An unplugged key offers nothing: its passkey alone finds no credential.
    std::filesystem::remove(directory / "plugged" / "Blue");
    ScriptedUi none(parseUiScript("[]"), "");
    auto unplugged = service(none);
    Recorder missing(none);
    perform(unplugged, assertion(onKey.credential->credentialID, Bytes(32, 1)), missing);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.platformError().what(),
              std::string("The operation couldn’t be completed. No credentials available for login."));
}
