/*
 * Gives the passkey commands one approve-and-enroll interface over two ceremonies:
 * NativeCeremonies drives the platform passkey sheet and BrowserCeremonies drives the browser
 * proof page. approveAndOpenWraps runs an approval whose check opens the manifest's wraps, so a
 * PRF output that opens nothing fails the approval itself. Each family reports its own relying
 * party. That string is what openApprovedWraps and the wrap code bind the wraps to, so a volume
 * must be met through the family that enrolled it.
 */
#include "commands/passkey_ceremonies.h"

#include "ceremony/native_passkey_ceremony.h"
#include "commands/browser_commands.h"
#include "common/constants.h"
#include "common/errors.h"
#include "crypto/base64url.h"

namespace ferrolatch {

namespace {

class NativeCeremonies final : public PasskeyCeremonies {
public:
    NativeCeremonies(MainLoop& loop, Ui& ui, PasskeyService& passkeys) : m_loop(loop), m_ui(ui), m_passkeys(passkeys) {}

    std::string_view relyingParty() const override { return relyingPartyDomain; }

    // The native ceremony ends before the check runs. A check that throws here still turns the
    // returned approval into a refusal, because nothing is returned.
    PasskeyApproval approve(const std::vector<PasskeyEntry>& among, const ApprovalCheck& check) override
    {
        PasskeyApproval approval = approveWithNativePasskey(m_loop, m_ui, m_passkeys, among);
        if (check)
            check(approval);
        return approval;
    }

    NewPasskey enroll(std::span<const std::uint8_t> salt, const std::vector<PasskeyEntry>& excluded) override
    {
        // The native ceremony takes the excluded credentials as raw bytes, so each stored
        // base64url credentialID is decoded once the fields have been checked.
        checkPasskeyFields(excluded);
        std::vector<Bytes> credentials;
        for (const PasskeyEntry& passkey : excluded)
            credentials.push_back(*base64URLDecode(passkey.credentialID));
        NativePasskeyCeremony ceremony(m_loop, m_ui, m_passkeys);
        NativeReply reply = ceremony.enroll(salt, credentials);
        // The reply's credential ID comes back as bytes and is re-encoded, so both families hand
        // the commands the same base64url text that the manifest stores.
        return {base64URLEncode(reply.credentialID), std::move(reply.prfOutput)};
    }

private:
    MainLoop& m_loop;
    Ui& m_ui;
    PasskeyService& m_passkeys;
};

class BrowserCeremonies final : public PasskeyCeremonies {
public:
    explicit BrowserCeremonies(BrowserCeremonyServices& ceremony) : m_ceremony(ceremony) {}

    std::string_view relyingParty() const override { return localRelyingPartyID; }

    PasskeyApproval approve(const std::vector<PasskeyEntry>& among, const ApprovalCheck& check) override
    {
        // The first passkey is offered as the page's main credential with its own salt. Every
        // later one goes in otherCredentials with its salt, so any of them can answer.
        checkPasskeyFields(among);
        ProofPageChoices choices;
        for (std::size_t index = 1; index < among.size(); ++index)
            choices.otherCredentials.emplace_back(among[index].credentialID, among[index].prfSalt);
        // The page accepts only the credentials it offers, so the reply names one of them.
        std::optional<PasskeyApproval> approval;
        runBrowserCeremony(m_ceremony, "unlock", *base64URLDecode(among.front().prfSalt), among.front().credentialID,
                           choices, [&](const BrowserReply& reply) {
                               // The check runs inside the reply callback, before the approval is
                               // kept. A check that throws leaves approval empty and ends
                               // runBrowserCeremony with that error.
                               PasskeyApproval candidate {*findPasskey(among, reply.credentialID),
                                                          reply.prfOutput.clone()};
                               if (check)
                                   check(candidate);
                               approval = std::move(candidate);
                           });
        return std::move(*approval);
    }

    NewPasskey enroll(std::span<const std::uint8_t> salt, const std::vector<PasskeyEntry>& excluded) override
    {
        ProofPageChoices choices;
        for (const PasskeyEntry& passkey : excluded)
            choices.excludedCredentials.push_back(passkey.credentialID);
        // There is no preferred credential for enrolment. The excluded credentials stay as text,
        // unlike the native path, and the reply's ID is already text.
        BrowserReply reply = runBrowserCeremony(m_ceremony, "enroll", salt, std::nullopt, choices);
        return {std::move(reply.credentialID), std::move(reply.prfOutput)};
    }

private:
    BrowserCeremonyServices& m_ceremony;
};

}

OpenedWraps approveAndOpenWraps(PasskeyCeremonies& ceremonies, const Manifest& manifest,
                                const std::vector<PasskeyEntry>& among)
{
    // Filled only by the check, so the wraps are opened while the ceremony is still deciding
    // whether to report success. Both implementations call a non-empty check before they return.
    std::optional<OpenedWraps> opened;
    ceremonies.approve(among, [&](const PasskeyApproval& approval) {
        opened = openApprovedWraps(manifest, approval, ceremonies.relyingParty());
    });
    return std::move(*opened);
}

std::unique_ptr<PasskeyCeremonies> nativePasskeyCeremonies(MainLoop& loop, Ui& ui, PasskeyService& passkeys)
{
    return std::make_unique<NativeCeremonies>(loop, ui, passkeys);
}

std::unique_ptr<PasskeyCeremonies> browserPasskeyCeremonies(BrowserCeremonyServices& ceremony)
{
    return std::make_unique<BrowserCeremonies>(ceremony);
}

}
