/*
 * Converts manifests between their struct and JSON text, and reads and writes them through Files.
 * Decoding first bounds size and nesting, then parses without exceptions. A missing, null or
 * wrongly typed top-level key is reported as a PlatformError in the manifest decode domain with a
 * decoder-style message, while bad passkey lists and labels, oversize input and repeated
 * credentials raise ProofErrors. Encoding writes only present fields and hands the object to
 * encodePrettyJSON. The two write helpers differ in whether an existing file may be replaced.
 */
#include "enrolment/manifest.h"

#include "common/constants.h"
#include "common/errors.h"
#include "common/json_bounds.h"
#include "common/utf8.h"
#include "crypto/base64url.h"
#include "enrolment/pretty_json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace ferrolatch {

namespace {

using Json = nlohmann::json;

// A key that is absent and a key whose value is JSON null both end here, with the value-not-found
// code.
PlatformError valueNotFound(std::string_view key)
{
    return PlatformError(manifestDecodeErrorDomain, manifestValueNotFoundCode,
                         "The data couldn’t be read because it is missing: no value for key \"" + std::string(key)
                             + "\".");
}

PlatformError readCorrupt(const std::string& reason)
{
    return PlatformError(manifestDecodeErrorDomain, manifestReadCorruptCode,
                         "The data couldn’t be read because it isn’t in the correct format: " + reason + ".");
}

// All three number representations report as "a number"; every remaining type, null included,
// reports as "null".
const char* typeName(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: return "a dictionary";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "null";
    }
}

// For example, a string under "version" gives: expected an integer for key "version" but found a
// string.
PlatformError typeMismatch(std::string_view key, const char* expected, const Json& found)
{
    return readCorrupt("expected " + std::string(expected) + " for key \"" + std::string(key) + "\" but found "
                       + typeName(found));
}

// The returned pointer refers into object and stays valid only while object does.
const Json* requiredValue(const Json& object, std::string_view key)
{
    auto member = object.find(key);
    if (member == object.end() || member->is_null())
        throw valueNotFound(key);
    return &*member;
}

std::string requiredString(const Json& object, std::string_view key)
{
    const Json* value = requiredValue(object, key);
    if (!value->is_string())
        throw typeMismatch(key, "a string", *value);
    return value->get<std::string>();
}

// Null counts as absent, but a present value of any other non-string type still throws rather than
// being ignored.
std::optional<std::string> optionalString(const Json& object, std::string_view key)
{
    auto member = object.find(key);
    if (member == object.end() || member->is_null())
        return std::nullopt;
    if (!member->is_string())
        throw typeMismatch(key, "a string", *member);
    return member->get<std::string>();
}

// A whole number in any JSON spelling (1, 1.0, 1e0) that fits, as the Mac's
// decoder reads an integer.
std::int64_t requiredInteger(const Json& object, std::string_view key)
{
    const Json* value = requiredValue(object, key);
    // Asked first: is_number_integer() is also true of an unsigned value, which
    // get<std::int64_t>() would wrap to a negative number.
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        // An unsigned value above INT64_MAX, such as 2^63, falls through to the type-mismatch
        // throw.
        if (number <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(number);
    } else if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    } else if (value->is_number_float()) {
        double number = value->get<double>();
        // Accepts 1.0 or 1e0 as 1 but refuses 1.5. NaN fails the floor comparison and infinities
        // fail the range. The upper bound is exclusive because 2^63 does not fit in int64_t.
        if (number == std::floor(number) && number >= -9223372036854775808.0 && number < 9223372036854775808.0)
            return static_cast<std::int64_t>(number);
    }
    throw typeMismatch(key, "an integer", *value);
}

bool isControlCharacter(char32_t codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

ProofError malformedEntry(std::string_view key, std::size_t index, const std::string& detail)
{
    // index is zero-based but reported from one, so the first entry is named "entry 1".
    return ProofError("manifest's " + std::string(key) + " entry " + std::to_string(index + 1) + " is malformed: "
                      + detail);
}

// A label where one may stand; listKey names the passkey list of an entry's
// label and is empty for the first passkey's.
std::optional<std::string> labelOf(const Json& object, std::string_view key, std::string_view listKey,
                                   std::size_t index)
{
    auto member = object.find(key);
    if (member == object.end() || member->is_null())
        return std::nullopt;
    // get_ref checks the stored string without copying it; only a label that passes is copied out.
    if (member->is_string() && isSafePasskeyLabel(member->get_ref<const std::string&>()))
        return member->get<std::string>();
    std::string detail = "\"" + std::string(key) + "\" is not a label of 1 to 64 bytes without control characters";
    // With no list key, the label is the top-level passkeyLabel, so the message names no entry.
    if (listKey.empty())
        throw ProofError("manifest's " + detail);
    throw malformedEntry(listKey, index, detail);
}

PasskeyEntry decodeEntry(const Json& value, std::string_view key, std::size_t index)
{
    if (!value.is_object())
        throw malformedEntry(key, index, "it is not an object");
    auto text = [&](const char* field) {
        auto member = value.find(field);
        // Unlike a top-level key, a null or missing field here is a ProofError naming the entry,
        // not a decoder-style error.
        if (member == value.end() || !member->is_string())
            throw malformedEntry(key, index, "\"" + std::string(field) + "\" is missing or not a string");
        return member->get<std::string>();
    };
    PasskeyEntry entry;
    entry.credentialID = text("credentialID");
    entry.prfSalt = text("prfSalt");
    entry.wrappedPassword = text("wrappedPassword");
    entry.createdAt = text("createdAt");
    entry.label = labelOf(value, "label", key, index);
    return entry;
}

// Absent or null: none. Anything else must be a list of at most `most`
// well-formed entries.
std::optional<std::vector<PasskeyEntry>> decodePasskeyList(const Json& object, std::string_view key,
                                                          std::size_t most)
{
    auto member = object.find(key);
    if (member == object.end() || member->is_null())
        return std::nullopt;
    if (!member->is_array())
        throw ProofError("manifest's " + std::string(key) + " is not a list of passkeys");
    // most is the caller's cap on this list, while the message names the whole-manifest limit.
    // additionalPasskeys gets one less because the first passkey lives in the top-level fields.
    if (member->size() > most)
        throw ProofError("manifest lists more than " + std::to_string(manifestPasskeyLimit) + " passkeys");
    std::vector<PasskeyEntry> entries;
    for (std::size_t index = 0; index < member->size(); ++index)
        entries.push_back(decodeEntry((*member)[index], key, index));
    return entries;
}

// Which passkey answered a ceremony is told by its credential: one listed
// twice would make that ambiguous.
void refuseRepeatedCredentials(const std::string& first, const std::vector<PasskeyEntry>& others)
{
    // The first credential seeds the list, so an additional entry that repeats it is refused too.
    // The views point into first and others, which outlive this call. The scan is quadratic but
    // bounded by the passkey limit.
    std::vector<std::string_view> seen {first};
    for (const PasskeyEntry& entry : others) {
        if (std::find(seen.begin(), seen.end(), entry.credentialID) != seen.end())
            throw ProofError("manifest lists one passkey more than once");
        seen.push_back(entry.credentialID);
    }
}

Json encodeEntry(const PasskeyEntry& entry)
{
    Json object = Json::object();
    object["credentialID"] = entry.credentialID;
    object["prfSalt"] = entry.prfSalt;
    object["wrappedPassword"] = entry.wrappedPassword;
    object["createdAt"] = entry.createdAt;
    // An absent label writes no key, so decoding gives back no label rather than an empty one.
    if (entry.label)
        object["label"] = *entry.label;
    return object;
}

Json encodeEntries(const std::vector<PasskeyEntry>& entries)
{
    Json list = Json::array();
    for (const PasskeyEntry& entry : entries)
        list.push_back(encodeEntry(entry));
    return list;
}

}

bool isSafePasskeyLabel(std::string_view label)
{
    // The limit counts bytes, not characters: 64 ASCII letters pass, but 22 three-byte characters
    // (66 bytes) do not.
    if (label.empty() || label.size() > 64)
        return false;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
    for (std::size_t at = 0; at < bytes.size();) {
        // Advances at past each decoded code point; an empty result refuses the label.
        std::optional<char32_t> codePoint = decodeUTF8CodePoint(bytes, at);
        if (!codePoint || isControlCharacter(*codePoint))
            return false;
    }
    return true;
}

std::string encodeManifest(const Manifest& manifest)
{
    Json object = Json::object();
    // version and the five required strings are always written; the optional strings only when
    // present.
    object["version"] = manifest.version;
    object["relyingPartyID"] = manifest.relyingPartyID;
    object["credentialID"] = manifest.credentialID;
    object["prfSalt"] = manifest.prfSalt;
    object["wrappedPassword"] = manifest.wrappedPassword;
    object["createdAt"] = manifest.createdAt;
    auto optional = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            object[key] = *value;
    };
    optional("resourceKind", manifest.resourceKind);
    optional("volumeUUID", manifest.volumeUUID);
    optional("volumeName", manifest.volumeName);
    optional("imageName", manifest.imageName);
    optional("passkeyLabel", manifest.passkeyLabel);
    // Left out when empty, so a single-passkey manifest encodes without this key. pendingPasskeys,
    // by contrast, is written whenever it is set.
    if (!manifest.additionalPasskeys.empty())
        object["additionalPasskeys"] = encodeEntries(manifest.additionalPasskeys);
    if (manifest.pendingPasskeys)
        object["pendingPasskeys"] = encodeEntries(*manifest.pendingPasskeys);
    return encodePrettyJSON(object);
}

Manifest decodeManifest(std::string_view bytes)
{
    // Checked before decoding: the decoder's memory grows with size and depth.
    if (bytes.size() > outsideJSONByteLimit)
        throw ProofError("manifest is larger than 64 KiB");
    if (jsonNestsDeeperThan(bytes, outsideJSONDepthLimit))
        throw ProofError("manifest is nested more than 32 levels deep");
    // With exceptions off, malformed JSON comes back as a discarded value, which is turned into
    // the decoder-style error below.
    Json object = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (object.is_discarded())
        throw readCorrupt("the given data was not valid JSON");
    // For example, a top-level [] reports: expected a dictionary but found an array.
    if (!object.is_object())
        throw readCorrupt(std::string("expected a dictionary but found ") + typeName(object));

    Manifest manifest;
    // Keys are read in this order, so when several are bad the error names the first one in this
    // sequence.
    manifest.version = requiredInteger(object, "version");
    manifest.relyingPartyID = requiredString(object, "relyingPartyID");
    manifest.credentialID = requiredString(object, "credentialID");
    manifest.prfSalt = requiredString(object, "prfSalt");
    manifest.wrappedPassword = requiredString(object, "wrappedPassword");
    manifest.createdAt = requiredString(object, "createdAt");
    manifest.resourceKind = optionalString(object, "resourceKind");
    manifest.volumeUUID = optionalString(object, "volumeUUID");
    manifest.volumeName = optionalString(object, "volumeName");
    manifest.imageName = optionalString(object, "imageName");
    manifest.passkeyLabel = labelOf(object, "passkeyLabel", "", 0);
    // One less than the limit, since the first passkey is carried by the top-level fields: 15
    // additional entries plus that one make 16.
    manifest.additionalPasskeys =
        decodePasskeyList(object, "additionalPasskeys", manifestPasskeyLimit - 1).value_or(std::vector<PasskeyEntry> {});
    refuseRepeatedCredentials(manifest.credentialID, manifest.additionalPasskeys);
    manifest.pendingPasskeys = decodePasskeyList(object, "pendingPasskeys", manifestPasskeyLimit);
    if (manifest.pendingPasskeys) {
        // A present but empty pending list is refused rather than treated as absent.
        if (manifest.pendingPasskeys->empty())
            throw ProofError("manifest's pendingPasskeys lists no passkey");
        // The first pending entry plays the role of the first credential, so repeats of it are
        // caught as well.
        std::vector<PasskeyEntry> rest(manifest.pendingPasskeys->begin() + 1, manifest.pendingPasskeys->end());
        refuseRepeatedCredentials(manifest.pendingPasskeys->front().credentialID, rest);
    }
    return manifest;
}

Manifest readManifest(Files& files, const std::string& path)
{
    // A manifest may come from any inserted drive: a huge or sparse file there
    // is never read whole.
    return decodeManifest(files.readFileAtMost(path, outsideJSONByteLimit));
}

void ensureManifestPathFree(Files& files, const std::string& path)
{
    // This is only an early check: a file can still appear before the write, and writeNewManifest
    // catches that case.
    if (files.exists(path))
        throw ProofError("refusing to replace existing manifest at " + path);
}

void writeManifest(Files& files, const Manifest& manifest, const std::string& path)
{
    files.writeFileAtomically(path, encodeManifest(manifest));
}

void writeNewManifest(Files& files, const Manifest& manifest, const std::string& path)
{
    try {
        files.writeNewFileAtomically(path, encodeManifest(manifest));
    } catch (const PlatformError& error) {
        // EEXIST becomes the same message ensureManifestPathFree gives; any other platform error
        // is rethrown unchanged.
        if (error.is(posixErrorDomain, EEXIST))
            throw ProofError("refusing to replace existing manifest at " + path);
        throw;
    }
}

std::string manifestTimestamp(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    // floor rather than truncation toward zero, so a time before the epoch still lands in the
    // right second. Fractions are dropped: 09:15:00.9 prints as 09:15:00Z.
    auto seconds = floor<std::chrono::seconds>(time);
    auto day = floor<days>(seconds);
    year_month_day date {day};
    // The time of day is the whole seconds past that day's midnight, split into hours, minutes and
    // seconds.
    hh_mm_ss clock {seconds - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

Manifest enrollmentManifest(std::string_view relyingPartyID, std::string credentialText,
                            std::span<const std::uint8_t> prfSalt, std::string wrappedPassword,
                            std::string createdAt, std::string_view resourceKind)
{
    Manifest manifest;
    manifest.version = protocolVersion;
    manifest.relyingPartyID = std::string(relyingPartyID);
    manifest.credentialID = std::move(credentialText);
    // The salt arrives as raw bytes and is stored as base64url text. The other fields are moved in
    // as given, and the volume and image fields stay unset.
    manifest.prfSalt = base64URLEncode(prfSalt);
    manifest.wrappedPassword = std::move(wrappedPassword);
    manifest.createdAt = std::move(createdAt);
    manifest.resourceKind = std::string(resourceKind);
    return manifest;
}

}
