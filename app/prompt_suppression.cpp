/*
 * Keeps a per-volume marker in the user's APFS agent preferences, and stops running agents so that
 * a fresh one reads it. Install and removal both turn the volume UUID into a canonical preference
 * key, copy that volume's existing dictionary, change only the marker entry, then synchronise the
 * domain. Install also reads the value back to confirm it. The capability probe searches the
 * agent's executable for two strings, and the install path runs it before writing. Dismissal lists
 * the user's agent pids through pgrep, asks killall to stop them, then polls until none of the old
 * pids remains.
 */
#include "app/prompt_suppression.h"

#include "common/constants.h"
#include "common/errors.h"
#include "common/utf8.h"
#include "disk/system_tools.h"
#include "enrolment/volume_uuid.h"

#include <charconv>
#include <exception>
#include <string>

namespace ferrolatch {

namespace {

// The exact process name that pgrep -x matches for one user and that killall is asked to stop.
constexpr std::string_view agentProcessName = "APFSUserAgent";
// How long dismissStaleAPFSUserAgent waits for the old agents: 20 x 50 ms.
constexpr int dismissalPolls = 20;
constexpr std::chrono::milliseconds dismissalPollInterval {50};

// True only when the marker entry holds a string equal to the suppress-until value; a marker of
// another type or value counts as unmarked, so install overwrites it.
bool marksVolume(const PreferenceValue::Dictionary& dictionary)
{
    auto entry = dictionary.find(apfsUserAgentPreferenceValue);
    if (entry == dictionary.end())
        return false;
    const std::string* text = entry->second.string();
    return text && *text == apfsUserAgentSuppressUntil;
}

// The read-back form: an absent preference, or one that is not a dictionary, counts as unmarked.
bool marksVolume(const std::optional<PreferenceValue>& value)
{
    return value && value->dictionary() && marksVolume(*value->dictionary());
}

// An optional sign, then decimal digits only, within the 32-bit signed range.
std::optional<std::int32_t> parseDecimal32(std::string_view piece)
{
    // from_chars reads a leading minus but not a plus, so a plus is stripped here; the digit check
    // then rejects "+" alone and "+-5", which would otherwise parse as negative. Examples: "+42"
    // gives 42, "-7" gives -7, "+" gives nothing.
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
        if (piece.empty() || piece.front() < '0' || piece.front() > '9')
            return std::nullopt;
    }
    std::int32_t number = 0;
    // Values beyond the int32 range, such as "2147483648", fail with an error, and trailing text
    // such as "12ab" leaves end short of the piece's end; both yield nullopt.
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    if (error != std::errc() || end != piece.data() + piece.size())
        return std::nullopt;
    return number;
}

// Only pids are compared, so an agent restarted under a new pid after the kill does not keep the
// wait going.
bool sharesAny(const std::set<std::int32_t>& current, const std::set<std::int32_t>& old)
{
    for (std::int32_t id : current)
        if (old.contains(id))
            return true;
    return false;
}

}

// Both strings must appear somewhere in the executable's bytes; any read failure, including a
// missing file, is answered with false instead of an exception.
bool apfsPromptSuppressionCapable(Files& files, Paths& paths)
{
    try {
        std::string contents = files.readFile(paths.systemFile(apfsUserAgentPath));
        return contents.find(apfsUserAgentPreferenceValue) != std::string::npos
            && contents.find("No prompt required") != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

void markSuppressed(PreferenceValue::Dictionary& settings)
{
    // insert_or_assign replaces a marker of any kind and leaves every other entry of the
    // dictionary as it was.
    settings.insert_or_assign(std::string(apfsUserAgentPreferenceValue), PreferenceValue(std::string(apfsUserAgentSuppressUntil)));
}

bool installAPFSPromptSuppression(const PromptSuppressionServices& services, std::string_view volumeUUID)
{
    // Probing first means an unsupported system throws before any preference is read or written.
    if (!apfsPromptSuppressionCapable(services.files, services.paths))
        throw ProofError(std::string(promptSuppressionUnsupported));
    return installAPFSPromptMarker(services, volumeUUID);
}

bool installAPFSPromptMarker(const PromptSuppressionServices& services, std::string_view volumeUUID)
{
    // Install and removal derive the same canonical key, so removal reaches the entry that install
    // wrote.
    std::optional<std::string> key = canonicalVolumeUUID(volumeUUID);
    if (!key)
        throw ProofError("refusing to suppress the APFS prompt for an invalid volume UUID");

    Preferences& preferences = services.preferences;
    // A value of any other kind under the volume's key is replaced.
    PreferenceValue::Dictionary settings;
    if (std::optional<PreferenceValue> current = preferences.copyValue(*key, apfsUserAgentDomain))
        if (const PreferenceValue::Dictionary* existing = current->dictionary())
            settings = *existing;
    // Already marked: nothing is written or synchronised, and false tells the caller the stored
    // preference did not change.
    if (marksVolume(settings))
        return false;

    markSuppressed(settings);
    preferences.setValue(*key, PreferenceValue(std::move(settings)), apfsUserAgentDomain);
    // If synchronising fails, the value has already been set in memory; the error is raised after
    // setValue, not before it.
    if (!preferences.synchronize(apfsUserAgentDomain))
        throw ProofError("macOS did not persist Ferrolatch's per-user APFS prompt suppression");
    // A successful synchronise alone is not taken as proof: the value is copied back and must
    // still carry the marker.
    if (!marksVolume(preferences.copyValue(*key, apfsUserAgentDomain)))
        throw ProofError("macOS did not verify Ferrolatch's per-user APFS prompt suppression");
    return true;
}

bool removeAPFSPromptSuppression(const PromptSuppressionServices& services, std::string_view volumeUUID)
{
    std::optional<std::string> key = canonicalVolumeUUID(volumeUUID);
    if (!key)
        throw ProofError("refusing to suppress the APFS prompt for an invalid volume UUID");
    Preferences& preferences = services.preferences;
    std::optional<PreferenceValue> current = preferences.copyValue(*key, apfsUserAgentDomain);
    const PreferenceValue::Dictionary* existing = current ? current->dictionary() : nullptr;
    // No dictionary, or one without the marker, means nothing to remove: false is returned and the
    // domain is not synchronised.
    if (!existing || !existing->contains(apfsUserAgentPreferenceValue))
        return false;
    // The volume's other settings stay; a dictionary left empty goes with it.
    PreferenceValue::Dictionary settings = *existing;
    // find cannot return end here, because the contains check above has already seen the key.
    settings.erase(settings.find(apfsUserAgentPreferenceValue));
    if (settings.empty())
        preferences.removeValue(*key, apfsUserAgentDomain);
    else
        preferences.setValue(*key, PreferenceValue(std::move(settings)), apfsUserAgentDomain);
    // Unlike install, removal does not read the value back after synchronising.
    if (!preferences.synchronize(apfsUserAgentDomain))
        throw ProofError("macOS did not persist Ferrolatch's per-user APFS prompt suppression");
    return true;
}

std::set<std::int32_t> parseProcessIDs(std::string_view output)
{
    std::set<std::int32_t> ids;
    // Input that is not valid UTF-8 is rejected as a whole, with an empty set rather than a
    // partial parse.
    if (!isValidUTF8(output))
        return ids;
    constexpr std::string_view whitespace = " \t\n\r\v\f";
    std::size_t start = output.find_first_not_of(whitespace);
    // Each piece runs from a non-whitespace byte to the next whitespace or to the end. For
    // example, "12\n 34\nabc\n12" yields {12, 34}: "abc" is skipped and the duplicate collapses in
    // the set.
    while (start != std::string_view::npos) {
        std::size_t end = output.find_first_of(whitespace, start);
        std::string_view piece = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (std::optional<std::int32_t> id = parseDecimal32(piece))
            ids.insert(*id);
        start = end == std::string_view::npos ? end : output.find_first_not_of(whitespace, end);
    }
    return ids;
}

std::set<std::int32_t> runningAPFSUserAgentPIDs(ToolRunner& tools, std::uint32_t realUserID)
{
    // Any exception from runTool is swallowed into an empty set, so a failing pgrep and a pgrep
    // that found nothing look the same to callers.
    try {
        // pgrep exits non-zero when nothing matches: that is no agent, not an error.
        return parseProcessIDs(
            runTool(tools, tools::pgrep, {"-x", "-u", std::to_string(realUserID), std::string(agentProcessName)}));
    } catch (const std::exception&) {
        return {};
    }
}

void dismissStaleAPFSUserAgent(const PromptSuppressionServices& services)
{
    // The snapshot is taken before the kill, so only processes that existed then count as stale.
    std::set<std::int32_t> old = runningAPFSUserAgentPIDs(services.tools, services.realUserID);
    // With no agent running, killall is never run.
    if (old.empty())
        return;
    // A failure of killall is not caught here and propagates to the caller.
    runTool(services.tools, tools::killall, {std::string(agentProcessName)});
    // At most 20 checks, each followed by a 50 ms pause, ending as soon as no old pid is listed.
    // An empty or failed pgrep counts as all gone.
    for (int poll = 0; poll < dismissalPolls; ++poll) {
        if (!sharesAny(runningAPFSUserAgentPIDs(services.tools, services.realUserID), old))
            return;
        services.pause(dismissalPollInterval);
    }
    // Reached only after the last pause, with old pids still seen at the last check.
    throw ProofError("macOS did not dismiss its stale APFS password agent");
}

}
