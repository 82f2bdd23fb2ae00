/*
 * Builds the offline recovery card as a secret byte buffer and walks the user through saving it.
 * offerOfflineRecoveryCard asks first and, on acceptance, hands over to showOfflineRecoveryCard.
 * That function works from its own copy of the password: it derives the confirmation code and the
 * card text once, then loops between the card alert and a confirmation alert. The loop ends when
 * the typed code matches or the user picks "Later", and a status line goes to the output stream
 * either way. The card text is assembled piece by piece so the key never passes through a
 * std::string.
 */
#include "recovery/offline_recovery.h"

#include "recovery/recovery_key.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <variant>

namespace ferrolatch {

namespace {

// A view over the text's bytes with no copy, valid only as long as the text. Literals and the
// caller's strings both outlive each concatenated call.
std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Joins pieces into one secret without any of them passing through a string.
SecretBytes concatenated(std::initializer_list<std::span<const std::uint8_t>> pieces)
{
    // The first pass sums the sizes so the secret is allocated once at its exact length, for
    // example "Volume: " (8) plus a 4-byte name gives 12. The second pass copies each piece at a
    // running offset, so the name lands at offset 8.
    std::size_t size = 0;
    for (auto piece : pieces)
        size += piece.size();
    SecretBytes joined(size);
    std::size_t at = 0;
    for (auto piece : pieces) {
        std::copy(piece.begin(), piece.end(), joined.data() + at);
        at += piece.size();
    }
    return joined;
}

Alert cardAlert(const SecretBytes& cardText)
{
    Alert alert;
    alert.style = AlertStyle::Critical;
    alert.messageText = "Offline Ferrolatch recovery key";
    alert.informativeText = "Write this key on paper or store it in an independent offline record. Anyone with it can "
                            "unlock the disk. Never save it on the Ferrolatch disk or send it to QUORVEL. Spaces "
                            "below are only for readability.";
    WrappingLabel label;
    // The alert gets its own copy, and a fresh alert is built on every pass of the card loop, so
    // cardText stays intact for the next showing.
    label.text = cardText.clone();
    label.font = Font {Font::Family::MonospacedSystem, 15, Font::Weight::Medium};
    label.size = {560, 170};
    label.maximumNumberOfLines = 0;
    alert.accessory = std::move(label);
    alert.buttons = {{"I Saved This Key"}, {"Later"}};
    alert.excludedFromCapture = true;
    return alert;
}

Alert confirmationAlert()
{
    Alert alert;
    alert.style = AlertStyle::Informational;
    alert.messageText = "Confirm your offline copy";
    alert.informativeText = "Enter the final 8 characters from the recovery key you saved.";
    SecureTextField field;
    field.size = {320, 24};
    field.initialFirstResponder = true;
    alert.accessory = std::move(field);
    alert.buttons = {{"Confirm"}, {"Show Key Again"}};
    alert.excludedFromCapture = true;
    return alert;
}

}

SecretBytes offlineRecoveryCardText(const SecretBytes& groupedKey, const std::string& volumeName,
                                    const std::string& volumeUUID)
{
    return concatenated({bytesOf("Volume: "), bytesOf(volumeName), bytesOf("\nUUID: "), bytesOf(volumeUUID),
                         bytesOf("\n\n"), groupedKey.bytes(),
                         bytesOf("\n\nManual recovery: open Disk Utility, select "), bytesOf(volumeName),
                         bytesOf(", choose Mount or Unlock, and enter the key without spaces.")});
}

void showOfflineRecoveryCard(Ui& ui, std::ostream& out, const SecretBytes& password, const std::string& volumeName,
                             const std::string& volumeUUID)
{
    // The clone is needed because recoveryConfirmationCode and groupedRecoveryKey work from it
    // rather than the caller's bytes.
    SecretBytes working = password.clone(); // a destructor wipes it on any failure too
    // Both derivations throw ProofError for a password that is not valid UTF-8 or has fewer than
    // eight characters. This happens before any alert appears, so nothing is shown for a password
    // that cannot be confirmed.
    SecretBytes code = recoveryConfirmationCode(working);
    SecretBytes cardText = offlineRecoveryCardText(groupedRecoveryKey(working), volumeName, volumeUUID);

    for (;;) {
        Alert card = cardAlert(cardText);
        ui.layoutSize(card);
        ui.activate();
        // Any response other than the first button, "I Saved This Key", counts as "Later" and ends
        // the loop without confirmation.
        if (ui.runModal(card) != alertFirstButtonReturn) {
            out << "OFFLINE RECOVERY CARD DEFERRED\n";
            break;
        }

        Alert confirm = confirmationAlert();
        ui.layoutSize(confirm);
        long response = ui.runModal(confirm);
        // The accessory is the SecureTextField that confirmationAlert installed, so std::get finds
        // it. The text is read only after runModal has returned with what the user typed.
        const auto& typed = std::get<SecureTextField>(*confirm.accessory).text;
        // "Show Key Again" and a wrong code both fall through to the beep and go back to the card.
        // The only exits are a matching code or "Later" on the card.
        if (response == alertFirstButtonReturn && typed.equals(code.bytes())) {
            out << "OFFLINE RECOVERY CARD CONFIRMED\n";
            break;
        }
        ui.beep();
    }
    // Wipes the copy on the normal exit. The destructor covers exits by exception.
    working.wipe();
}

void offerOfflineRecoveryCard(Ui& ui, std::ostream& out, const SecretBytes& password, const std::string& volumeName,
                              const std::string& volumeUUID)
{
    Alert offer;
    offer.style = AlertStyle::Informational;
    offer.messageText = "Create an offline recovery card?";
    offer.informativeText = "Recommended: keep one copy of the APFS recovery key outside iCloud Passwords. It can "
                            "recover this disk if you lose access to your Apple Account, passkey, or Ferrolatch. You "
                            "can also create it later from the Ferrolatch menu.";
    offer.buttons = {{"Create Recovery Card"}, {"Later"}};
    ui.activate();
    // Only the first button, "Create Recovery Card", opens the card. Every other response is
    // logged as deferred.
    if (ui.runModal(offer) == alertFirstButtonReturn)
        showOfflineRecoveryCard(ui, out, password, volumeName, volumeUUID);
    else
        out << "OFFLINE RECOVERY CARD DEFERRED\n";
}

}
