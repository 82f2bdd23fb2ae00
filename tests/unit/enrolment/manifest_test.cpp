/*
 * Checks the manifest in several ways: its JSON encoding and decoding, reading and writing it as a
 * file, its timestamp format, each reader's acceptance rules, the size and nesting limits, and the
 * passkey lists. requiredOnly and allFields build manifests without and with the optional fields.
 * Their expected encodings fix sorted keys, two-space indentation, " : " separators and the
 * omission of absent optional fields. The acceptance tests share a table of readers; each pairs an
 * accept function with a manifest it must accept and the message it gives on refusal, and each
 * case changes one field to show which rule that reader enforces.
 */
#include "enrolment/manifest.h"

#include "common/constants.h"
#include "enrolment/manifest_rules.h"
#include "tests/support/expectations.h"
#include "tests/support/fakes.h"

using namespace ferrolatch;
using namespace ferrolatch::testing;

namespace {

// Holds only the fields the decoder requires, with every optional field left empty, so its
// encoding shows which keys are omitted.
Manifest requiredOnly()
{
    Manifest m;
    m.version = 1;
    m.relyingPartyID = "localhost";
    m.credentialID = "Y3JlZGVudGlhbA";
    m.prfSalt = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    m.wrappedPassword = "c2VhbGVk";
    m.createdAt = "2026-01-31T09:15:00Z";
    return m;
}

// Sets every optional field. The volume name contains a two-byte UTF-8 sequence and a slash, and
// the expected JSON keeps both as raw bytes, without escapes.
Manifest allFields()
{
    Manifest m = requiredOnly();
    m.relyingPartyID = "ferrolatch.example";
    m.resourceKind = "native-sparsebundle";
    m.volumeUUID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    m.volumeName = "Caf\xC3\xA9 Data/2026";
    m.imageName = "Proof.sparsebundle";
    return m;
}

// Expected output: keys sorted by byte value (so volumeName comes before volumeUUID), two-space
// indentation, a space on each side of the colon, and no newline after the closing brace.
const char* const allFieldsJSON = "{\n"
                                  "  \"createdAt\" : \"2026-01-31T09:15:00Z\",\n"
                                  "  \"credentialID\" : \"Y3JlZGVudGlhbA\",\n"
                                  "  \"imageName\" : \"Proof.sparsebundle\",\n"
                                  "  \"prfSalt\" : \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\",\n"
                                  "  \"relyingPartyID\" : \"ferrolatch.example\",\n"
                                  "  \"resourceKind\" : \"native-sparsebundle\",\n"
                                  "  \"version\" : 1,\n"
                                  "  \"volumeName\" : \"Caf\xC3\xA9 Data/2026\",\n"
                                  "  \"volumeUUID\" : \"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\",\n"
                                  "  \"wrappedPassword\" : \"c2VhbGVk\"\n"
                                  "}";

// The same form, with the absent optional keys left out entirely rather than written as null.
const char* const requiredOnlyJSON = "{\n"
                                     "  \"createdAt\" : \"2026-01-31T09:15:00Z\",\n"
                                     "  \"credentialID\" : \"Y3JlZGVudGlhbA\",\n"
                                     "  \"prfSalt\" : \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\",\n"
                                     "  \"relyingPartyID\" : \"localhost\",\n"
                                     "  \"version\" : 1,\n"
                                     "  \"wrappedPassword\" : \"c2VhbGVk\"\n"
                                     "}";

}

TEST(ManifestEncoding, WritesSortedPrettyJSONWithoutAbsentFields)
{
    EXPECT_EQ(encodeManifest(allFields()), allFieldsJSON);
    EXPECT_EQ(encodeManifest(requiredOnly()), requiredOnlyJSON);
}

TEST(ManifestEncoding, RoundTripsToTheSameBytes)
{
    for (const Manifest& manifest : {allFields(), requiredOnly()}) {
        // Decoding and then encoding again must give the exact same bytes, so no field is
        // normalised on the way in.
        std::string first = encodeManifest(manifest);
        Manifest decoded = decodeManifest(first);
        EXPECT_EQ(decoded, manifest);
        EXPECT_EQ(encodeManifest(decoded), first);
    }
}

TEST(ManifestDecoding, ReadsNullAsAbsentIgnoresOtherKeysAndLooksAtNoContent)
{
    // Decoding checks only types. Version 1.0 is taken as the integer 1. Empty or odd strings are
    // kept as given. Null reads as absent. Unknown keys are ignored. Keys match case-sensitively,
    // so volumeuuid does not set volumeUUID.
    Manifest decoded = decodeManifest(R"({"version": 1.0, "relyingPartyID": "", "credentialID": "*not base64*",
        "prfSalt": "", "wrappedPassword": "", "createdAt": "yesterday", "resourceKind": null,
        "volumeName": null, "imageName": "x", "extra": {"nested": [1, 2]}, "volumeuuid": 5})");
    EXPECT_EQ(decoded.version, 1);
    EXPECT_EQ(decoded.credentialID, "*not base64*");
    EXPECT_EQ(decoded.createdAt, "yesterday");
    EXPECT_FALSE(decoded.resourceKind);
    EXPECT_FALSE(decoded.volumeUUID);
    EXPECT_FALSE(decoded.volumeName);
    EXPECT_EQ(decoded.imageName, "x");
}

TEST(ManifestDecoding, NamesTheMissingOrMistypedKey)
{
    // The five required string keys. Each case adds version or breaks one key.
    const std::string valid = R"("relyingPartyID": "r", "credentialID": "c", "prfSalt": "p",
        "wrappedPassword": "w", "createdAt": "t")";
    struct Case {
        std::string json;
        long code;
        std::string mentions;
    };
    // Unparseable text, trailing bytes after the object, and a root that is not a dictionary give
    // the corrupt code. A missing or null required key gives the value-not-found code. A present
    // key of the wrong type gives the corrupt code. So does a version that is a string,
    // fractional, boolean, 1e30, 9223372036854775808 (one more than the largest signed 64-bit
    // value), or the largest unsigned 64-bit value.
    const Case cases[] = {
        {"not json", manifestReadCorruptCode, "not valid JSON"},
        {"", manifestReadCorruptCode, "not valid JSON"},
        {"{\"version\": 1, " + valid + "} trailing", manifestReadCorruptCode, "not valid JSON"},
        {"[1]", manifestReadCorruptCode, "dictionary"},
        {"{" + valid + "}", manifestValueNotFoundCode, "\"version\""},
        {R"({"version": 1, "relyingPartyID": "r", "prfSalt": "p", "wrappedPassword": "w", "createdAt": "t"})",
         manifestValueNotFoundCode, "\"credentialID\""},
        {R"({"version": 1, "relyingPartyID": "r", "credentialID": "c", "prfSalt": "p", "wrappedPassword": "w",
             "createdAt": null})",
         manifestValueNotFoundCode, "\"createdAt\""},
        {"{\"version\": \"1\", " + valid + "}", manifestReadCorruptCode, "\"version\""},
        {"{\"version\": 1.5, " + valid + "}", manifestReadCorruptCode, "\"version\""},
        {"{\"version\": true, " + valid + "}", manifestReadCorruptCode, "\"version\""},
        {"{\"version\": 1e30, " + valid + "}", manifestReadCorruptCode, "\"version\""},
        {"{\"version\": 9223372036854775808, " + valid + "}", manifestReadCorruptCode, "\"version\""},
        {"{\"version\": 18446744073709551615, " + valid + "}", manifestReadCorruptCode, "\"version\""},
        {R"({"version": 1, "relyingPartyID": 7, "credentialID": "c", "prfSalt": "p", "wrappedPassword": "w",
             "createdAt": "t"})",
         manifestReadCorruptCode, "\"relyingPartyID\""},
        {"{\"version\": 1, \"volumeName\": [\"x\"], " + valid + "}", manifestReadCorruptCode, "\"volumeName\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The error must match the domain and code first; then its text must name the offending
        // key or problem.
        PlatformError error =
            expectPlatformError([&] { decodeManifest(c.json); }, manifestDecodeErrorDomain, c.code);
        EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
}

TEST(ManifestFile, ReadsWritesAndRefusesToReplace)
{
    MemoryFiles files;
    const std::string path = "/Volumes/FERROLATCH/ferrolatch.json";
    // Passes while nothing exists at the path.
    ensureManifestPathFree(files, path);
    writeManifest(files, allFields(), path);
    // The manifest is written with exactly one atomic write.
    EXPECT_EQ(files.atomicWrites, 1);
    EXPECT_EQ(files.contents(path), allFieldsJSON);
    EXPECT_EQ(readManifest(files, path), allFields());
    // Once a file exists there, the same check refuses.
    expectProofError([&] { ensureManifestPathFree(files, path); },
                     "refusing to replace existing manifest at /Volumes/FERROLATCH/ferrolatch.json");

    writeManifest(files, requiredOnly(), path); // the one sanctioned rewrite replaces
    EXPECT_EQ(files.contents(path), requiredOnlyJSON);
    // An enrollment's first write refuses a file that appeared after its check.
    expectProofError([&] { writeNewManifest(files, allFields(), path); },
                     "refusing to replace existing manifest at /Volumes/FERROLATCH/ferrolatch.json");
    // The refused write left the existing file untouched.
    EXPECT_EQ(files.contents(path), requiredOnlyJSON);
    writeNewManifest(files, allFields(), "/new.json");
    EXPECT_EQ(files.contents("/new.json"), allFieldsJSON);
    // A missing file gives the POSIX ENOENT error unchanged. A truncated file gives the decoder's
    // corrupt code.
    expectPlatformError([&] { readManifest(files, "/missing.json"); }, posixErrorDomain, ENOENT);
    files.put("/broken.json", "{");
    expectPlatformError([&] { readManifest(files, "/broken.json"); }, manifestDecodeErrorDomain,
                        manifestReadCorruptCode);
}

TEST(ManifestTimestamp, IsUTCWithWholeSeconds)
{
    using namespace std::chrono;
    // Times are written in UTC with whole seconds only. Extra milliseconds are dropped, not
    // rounded up, so 999 ms still prints the same second. A time one second before the epoch still
    // prints as an ordinary date and time.
    const std::pair<system_clock::time_point, const char*> cases[] = {
        {system_clock::time_point {}, "1970-01-01T00:00:00Z"},
        {sys_days {2026y / January / 31} + 9h + 15min + 999ms, "2026-01-31T09:15:00Z"},
        {sys_days {2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
        {system_clock::time_point {} - 1s, "1969-12-31T23:59:59Z"},
    };
    for (const auto& [time, text] : cases)
        EXPECT_EQ(manifestTimestamp(time), text);
}

namespace {

// Builds a reader's baseline from requiredOnly. The relying party and kind vary by reader, while a
// volume UUID and volume name are always set.
Manifest withKind(const char* relyingParty, std::optional<std::string> kind)
{
    Manifest m = requiredOnly();
    m.relyingPartyID = relyingParty;
    m.resourceKind = std::move(kind);
    m.volumeUUID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    m.volumeName = "Data";
    return m;
}

// relyingPartyDomain held as a std::string at namespace scope, so the pointer from c_str() stays
// valid wherever withKind and the relyingParty helper use it.
const std::string domain(relyingPartyDomain);

// Pairs one acceptance function with a manifest it accepts and the exact message it gives for
// every refusal.
struct Reader {
    const char* name;
    Manifest (*accept)(Manifest);
    Manifest valid;
    const char* message;
};

std::vector<Reader> readers()
{
    // The sparsebundle reader also needs an image name, which withKind does not set.
    Manifest bundle = withKind(domain.c_str(), "native-sparsebundle");
    bundle.imageName = "Proof.sparsebundle";
    // Native readers take the domain as relying party, and browser readers take localhost. The
    // browser volume and recovery readers share one message and the same baseline.
    return {
        {"native volume", acceptNativeVolumeManifest, withKind(domain.c_str(), "native-apfs-volume"),
         "manifest does not identify a native Ferrolatch APFS volume"},
        {"browser volume", acceptBrowserVolumeManifest, withKind("localhost", "apfs-volume"),
         "manifest does not identify a supported APFS volume"},
        {"browser recovery", acceptBrowserRecoveryManifest, withKind("localhost", "apfs-volume"),
         "manifest does not identify a supported APFS volume"},
        {"native image", acceptNativeImageManifest, withKind(domain.c_str(), "native-disk-image"),
         "manifest does not identify a native Ferrolatch image proof"},
        {"native sparsebundle", acceptNativeSparsebundleManifest, bundle,
         "manifest does not identify a native Ferrolatch sparsebundle"},
        {"browser image", acceptBrowserImageManifest, withKind("localhost", "disk-image"),
         "unsupported Ferrolatch proof manifest"},
        {"native credential", acceptNativeCredentialManifest, withKind(domain.c_str(), "native-disk-image"),
         "credential manifest is not a native Ferrolatch manifest"},
        {"browser credential", acceptBrowserCredentialManifest, withKind("localhost", "disk-image"),
         "unsupported credential source manifest"},
        {"registry", acceptRegistrableManifest, withKind(domain.c_str(), "native-apfs-volume"),
         "refusing to register an invalid Ferrolatch volume manifest"},
    };
}

// Looks a reader up by name in a table built on the first call. An unknown name throws
// logic_error, so a misspelt case fails loudly instead of being skipped.
const Reader& reader(const char* name)
{
    static const std::vector<Reader> all = readers();
    for (const auto& r : all)
        if (std::string_view(r.name) == name)
            return r;
    throw std::logic_error(name);
}

}

TEST(ManifestAcceptance, EveryReaderAcceptsItsKindAndRefusesAnotherVersion)
{
    for (const Reader& r : readers()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.accept(r.valid), r.valid);
        // Only version 1 is accepted. Versions 0, 2 and -1 are each refused with the reader's own
        // message.
        for (std::int64_t version : {0, 2, -1}) {
            Manifest other = r.valid;
            other.version = version;
            expectProofError([&] { r.accept(other); }, r.message);
        }
    }
}

TEST(ManifestAcceptance, AppliesEachReadersRule)
{
    struct Case {
        const char* reader;
        const char* change;
        std::function<void(Manifest&)> alter;
        bool accepted;
    };
    // Each helper returns a setter for one field, so a case changes only that field of the
    // reader's valid manifest.
    auto relyingParty = [](const char* value) { return [=](Manifest& m) { m.relyingPartyID = value; }; };
    auto kind = [](std::optional<std::string> value) { return [=](Manifest& m) { m.resourceKind = value; }; };
    auto image = [](std::optional<std::string> value) { return [=](Manifest& m) { m.imageName = value; }; };
    auto uuid = [](std::optional<std::string> value) { return [=](Manifest& m) { m.volumeUUID = value; }; };
    auto noName = [](Manifest& m) { m.volumeName.reset(); };
    // The accepted cases show what each reader leaves unexamined. The native volume reader takes
    // any UUID text. The browser volume reader and the registry need no volume name. The
    // sparsebundle reader compares its extension without regard to case. Relying party and kind
    // are compared case-sensitively. The registry alone requires a hyphenated UUID, in either case
    // and without braces.
    const Case cases[] = {
        {"native volume", "localhost", relyingParty("localhost"), false},
        {"native volume", "domain in upper case", [](Manifest& m) { m.relyingPartyID = "FERROLATCH.EXAMPLE"; }, false},
        {"native volume", "pending kind", kind("native-apfs-volume-pending"), false},
        {"native volume", "kind in other case", kind("Native-APFS-Volume"), false},
        {"native volume", "no kind", kind(std::nullopt), false},
        {"native volume", "no volume name", noName, false},
        {"native volume", "no volume UUID", uuid(std::nullopt), false},
        {"native volume", "UUID form not examined", uuid("not-a-uuid"), true},
        {"browser volume", "relying-party domain", relyingParty(domain.c_str()), false},
        {"browser volume", "no volume name needed", noName, true},
        {"browser volume", "no volume UUID", uuid(std::nullopt), false},
        {"browser volume", "native kind", kind("native-apfs-volume"), false},
        {"browser recovery", "no volume name", noName, false},
        {"native image", "sparsebundle kind", kind("native-sparsebundle"), false},
        {"native image", "localhost", relyingParty("localhost"), false},
        {"native sparsebundle", "directory part", image("dir/Proof.sparsebundle"), false},
        {"native sparsebundle", "trailing slash", image("Proof.sparsebundle/"), false},
        {"native sparsebundle", "other extension", image("Proof.dmg"), false},
        {"native sparsebundle", "upper-case extension", image("Proof.SPARSEBUNDLE"), true},
        {"native sparsebundle", "empty name", image(""), false},
        {"native sparsebundle", "no image name", image(std::nullopt), false},
        {"native sparsebundle", "no volume name", noName, false},
        {"native sparsebundle", "image kind", kind("native-disk-image"), false},
        {"browser image", "any kind", kind("apfs-volume"), true},
        {"browser image", "no kind", kind(std::nullopt), true},
        {"browser image", "relying-party domain", relyingParty(domain.c_str()), false},
        {"native credential", "any native kind", kind("native-apfs-volume-pending"), true},
        {"native credential", "no kind", kind(std::nullopt), true},
        {"native credential", "localhost", relyingParty("localhost"), false},
        {"browser credential", "any kind", kind("apfs-volume"), true},
        {"browser credential", "relying-party domain", relyingParty(domain.c_str()), false},
        {"registry", "no volume name needed", noName, true},
        {"registry", "lower-case UUID", uuid("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"), true},
        {"registry", "not a UUID", uuid("not-a-uuid"), false},
        {"registry", "UUID in braces", uuid("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"), false},
        {"registry", "UUID without hyphens", uuid("0A1B2C3D4E5F60718293A4B5C6D7E8F9"), false},
        {"registry", "no volume UUID", uuid(std::nullopt), false},
        {"registry", "pending kind", kind("native-apfs-volume-pending"), false},
        {"registry", "browser made", [](Manifest& m) { m.relyingPartyID = "localhost"; m.resourceKind = "apfs-volume"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + ": " + c.change);
        const Reader& r = reader(c.reader);
        Manifest manifest = r.valid;
        c.alter(manifest);
        // An accepted manifest is returned unchanged.
        if (c.accepted)
            EXPECT_EQ(r.accept(manifest), manifest);
        else
            expectProofError([&] { r.accept(manifest); }, r.message);
    }
}

TEST(ManifestAcceptance, LoadsNativeVolumeManifestsFromFiles)
{
    MemoryFiles files;
    Manifest valid = reader("native volume").valid;
    // A manifest written by encodeManifest loads back as an equal value.
    files.put("/m.json", encodeManifest(valid));
    EXPECT_EQ(loadNativeVolumeManifest(files, "/m.json"), valid);

    // Read straight from JSON: a null volume name and an unknown key.
    std::string text = encodeManifest(valid);
    // Replaces the volume name's JSON string, 6 bytes including its quotes, with null. Null reads
    // as absent, so the native volume rule then refuses the manifest.
    text.replace(text.find("\"Data\""), 6, "null");
    files.put("/null-name.json", text);
    expectProofError([&] { loadNativeVolumeManifest(files, "/null-name.json"); },
                     "manifest does not identify a native Ferrolatch APFS volume");
    text = encodeManifest(valid);
    // Inserting right after the opening brace keeps the JSON valid. The unknown key is ignored and
    // the manifest still loads.
    text.insert(1, "\n  \"futureField\" : {\"a\" : 1},");
    files.put("/extra.json", text);
    EXPECT_EQ(loadNativeVolumeManifest(files, "/extra.json"), valid);

    expectPlatformError([&] { loadNativeVolumeManifest(files, "/absent.json"); }, posixErrorDomain, ENOENT);
    // The same valid native volume manifest also passes the registrability check.
    EXPECT_TRUE(isRegistrableManifest(valid));
}

TEST(ManifestReading, RefusesAHugeOrDeeplyNestedManifestBeforeDecoding)
{
    MemoryFiles files;
    // A string padding the file past 64 KiB.
    files.put("/big.json", "{\"pad\": \"" + std::string(64 * 1024, 'x') + "\"}");
    // 20000 nested arrays, refused for depth before decoding.
    files.put("/deep.json", std::string(20000, '[') + std::string(20000, ']'));
    // 32 levels are still decoded (and then refused for what they hold).
    files.put("/thirty-two.json", std::string(32, '[') + std::string(32, ']'));
    // Brackets inside strings are text, not nesting.
    files.put("/quoted.json", "{\"x\": \"" + std::string(100, '[') + "\\\"[\"}");
    struct Case {
        std::string path;
        std::string error;
    };
    // Each case stops at a different stage: first size, then nesting depth, then the decoder's own
    // errors for an array root and for a missing version. Brackets inside the quoted string are
    // not counted, so that file reaches the decoder.
    for (const Case& c : {Case {"/big.json", "manifest is larger than 64 KiB"},
                          Case {"/deep.json", "manifest is nested more than 32 levels deep"},
                          Case {"/thirty-two.json", "The data couldn’t be read because it isn’t in the correct "
                                                    "format: expected a dictionary but found an array."},
                          Case {"/quoted.json", "The data couldn’t be read because it is missing: no value for "
                                                "key \"version\"."}}) {
        SCOPED_TRACE(c.path);
        try {
            readManifest(files, c.path);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            // The whole message is compared, including its typographic apostrophe.
            EXPECT_EQ(error.what(), c.error);
        }
    }
    std::string exact = encodeManifest(requiredOnly());
    // Pads with spaces after the opening brace until the text is exactly 65536 bytes. The limit is
    // inclusive, so this size still decodes.
    exact.insert(1, std::string(64 * 1024 - exact.size(), ' '));
    ASSERT_EQ(exact.size(), 64u * 1024);
    EXPECT_NO_THROW(decodeManifest(exact)) << "64 KiB itself is allowed";
}

namespace {

Manifest withSpares()
{
    // A native volume manifest with a label, two more passkeys (one labelled, one not), and a
    // pending list whose credential repeats the first spare's with a different wrapped password.
    // It decodes, so pending entries are not compared with additional ones for duplicates.
    Manifest m = requiredOnly();
    m.relyingPartyID = "ferrolatch.example";
    m.resourceKind = "native-apfs-volume";
    m.volumeUUID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    m.volumeName = "PRIVATE";
    m.passkeyLabel = "Laptop";
    m.additionalPasskeys = {{"c3BhcmU", "c2FsdDI", "d3JhcDI", "2026-02-01T10:00:00Z", "Spare key \xE2\x80\x94 blue"},
                            {"dGhpcmQ", "c2FsdDM", "d3JhcDM", "2026-02-02T11:30:00Z", std::nullopt}};
    m.pendingPasskeys = std::vector<PasskeyEntry> {{"c3BhcmU", "c2FsdDI", "bmV3", "2026-02-01T10:00:00Z", std::nullopt}};
    return m;
}

// Passkey entries sort their own keys too. The unlabelled entry leaves label out instead of
// writing null.
const char* const withSparesJSON = "{\n"
                                   "  \"additionalPasskeys\" : [\n"
                                   "    {\n"
                                   "      \"createdAt\" : \"2026-02-01T10:00:00Z\",\n"
                                   "      \"credentialID\" : \"c3BhcmU\",\n"
                                   "      \"label\" : \"Spare key \xE2\x80\x94 blue\",\n"
                                   "      \"prfSalt\" : \"c2FsdDI\",\n"
                                   "      \"wrappedPassword\" : \"d3JhcDI\"\n"
                                   "    },\n"
                                   "    {\n"
                                   "      \"createdAt\" : \"2026-02-02T11:30:00Z\",\n"
                                   "      \"credentialID\" : \"dGhpcmQ\",\n"
                                   "      \"prfSalt\" : \"c2FsdDM\",\n"
                                   "      \"wrappedPassword\" : \"d3JhcDM\"\n"
                                   "    }\n"
                                   "  ],\n"
                                   "  \"createdAt\" : \"2026-01-31T09:15:00Z\",\n"
                                   "  \"credentialID\" : \"Y3JlZGVudGlhbA\",\n"
                                   "  \"passkeyLabel\" : \"Laptop\",\n"
                                   "  \"pendingPasskeys\" : [\n"
                                   "    {\n"
                                   "      \"createdAt\" : \"2026-02-01T10:00:00Z\",\n"
                                   "      \"credentialID\" : \"c3BhcmU\",\n"
                                   "      \"prfSalt\" : \"c2FsdDI\",\n"
                                   "      \"wrappedPassword\" : \"bmV3\"\n"
                                   "    }\n"
                                   "  ],\n"
                                   "  \"prfSalt\" : \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\",\n"
                                   "  \"relyingPartyID\" : \"ferrolatch.example\",\n"
                                   "  \"resourceKind\" : \"native-apfs-volume\",\n"
                                   "  \"version\" : 1,\n"
                                   "  \"volumeName\" : \"PRIVATE\",\n"
                                   "  \"volumeUUID\" : \"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\",\n"
                                   "  \"wrappedPassword\" : \"c2VhbGVk\"\n"
                                   "}";

}

TEST(ManifestPasskeys, WritesEveryPasskeyInTheSortedFormAndReadsItBack)
{
    EXPECT_EQ(encodeManifest(withSpares()), withSparesJSON);
    // The expected text decodes back to the same manifest.
    EXPECT_EQ(decodeManifest(withSparesJSON), withSpares());
    // Without others the form is the one-passkey form, key for key.
    Manifest alone = withSpares();
    alone.additionalPasskeys.clear();
    alone.passkeyLabel.reset();
    alone.pendingPasskeys.reset();
    std::string text = encodeManifest(alone);
    // None of the passkey keys may appear, not even as an empty list.
    for (const char* key : {"additionalPasskeys", "passkeyLabel", "pendingPasskeys", "label"})
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    // Null and an empty list mean none, as for the optional fields.
    Manifest decoded = decodeManifest(R"({"version": 1, "relyingPartyID": "r", "credentialID": "c", "prfSalt": "p",
        "wrappedPassword": "w", "createdAt": "t", "additionalPasskeys": [], "pendingPasskeys": null,
        "passkeyLabel": null})");
    EXPECT_TRUE(decoded.additionalPasskeys.empty());
    EXPECT_FALSE(decoded.pendingPasskeys);
    EXPECT_FALSE(decoded.passkeyLabel);
}

TEST(ManifestPasskeys, RefusesAMalformedEntryNamingIt)
{
    // head already sets the top-level credentialID to first, so a spare that reuses it counts as a
    // duplicate.
    const std::string head = R"({"version": 1, "relyingPartyID": "r", "credentialID": "first", "prfSalt": "p",
        "wrappedPassword": "w", "createdAt": "t", )";
    // Builds one well-formed passkey object. extra is spliced in before the closing brace, for
    // example to add a label.
    auto entry = [](const std::string& credential, const std::string& extra = "") {
        return R"({"credentialID": ")" + credential + R"(", "prfSalt": "s", "wrappedPassword": "w", "createdAt": "t")"
            + extra + "}";
    };
    // Sixteen distinct entries, c0 to c15, joined by commas with no leading comma.
    std::string sixteen;
    for (int index = 0; index < 16; ++index)
        sixteen += (index ? "," : "") + entry("c" + std::to_string(index));
    struct Case {
        std::string keys;
        std::string error;
    };
    // Entries are numbered from 1 in messages. A label must be a string of 1 to 64 bytes with no
    // control characters; a number, an empty string, 65 bytes, a newline or an escape character
    // are all refused the same way. The top-level credential counts toward both the duplicate
    // check and the 16-passkey total, so sixteen others are too many. An empty pending list is
    // refused, unlike an empty additional list.
    const Case cases[] = {
        {R"("additionalPasskeys": {"a": 1})", "manifest's additionalPasskeys is not a list of passkeys"},
        {R"("additionalPasskeys": "c")", "manifest's additionalPasskeys is not a list of passkeys"},
        {R"("additionalPasskeys": [7])", "manifest's additionalPasskeys entry 1 is malformed: it is not an object"},
        {R"("additionalPasskeys": [)" + entry("a") + R"(, {"credentialID": "b", "prfSalt": "s", "createdAt": "t"}])",
         "manifest's additionalPasskeys entry 2 is malformed: \"wrappedPassword\" is missing or not a string"},
        {R"("additionalPasskeys": [{"credentialID": 5, "prfSalt": "s", "wrappedPassword": "w", "createdAt": "t"}])",
         "manifest's additionalPasskeys entry 1 is malformed: \"credentialID\" is missing or not a string"},
        {R"("additionalPasskeys": [)" + entry("a", R"(, "label": "line\nbreak")") + "]",
         "manifest's additionalPasskeys entry 1 is malformed: \"label\" is not a label of 1 to 64 bytes without "
         "control characters"},
        {R"("additionalPasskeys": [)" + entry("a", R"(, "label": "\u001b[31m")") + "]",
         "manifest's additionalPasskeys entry 1 is malformed: \"label\" is not a label of 1 to 64 bytes without "
         "control characters"},
        {R"("additionalPasskeys": [)" + entry("a", R"(, "label": "")") + "]",
         "manifest's additionalPasskeys entry 1 is malformed: \"label\" is not a label of 1 to 64 bytes without "
         "control characters"},
        {R"("additionalPasskeys": [)" + entry("a", R"(, "label": ")" + std::string(65, 'x') + "\"") + "]",
         "manifest's additionalPasskeys entry 1 is malformed: \"label\" is not a label of 1 to 64 bytes without "
         "control characters"},
        {R"("additionalPasskeys": [)" + entry("a", R"(, "label": 3)") + "]",
         "manifest's additionalPasskeys entry 1 is malformed: \"label\" is not a label of 1 to 64 bytes without "
         "control characters"},
        {R"("passkeyLabel": "tab\there")",
         "manifest's \"passkeyLabel\" is not a label of 1 to 64 bytes without control characters"},
        {R"("additionalPasskeys": [)" + entry("first") + "]", "manifest lists one passkey more than once"},
        {R"("additionalPasskeys": [)" + entry("a") + "," + entry("a") + "]", "manifest lists one passkey more than once"},
        {R"("additionalPasskeys": [)" + sixteen + "]", "manifest lists more than 16 passkeys"},
        {R"("pendingPasskeys": [])", "manifest's pendingPasskeys lists no passkey"},
        {R"("pendingPasskeys": [)" + entry("a") + "," + entry("a") + "]", "manifest lists one passkey more than once"},
        {R"("pendingPasskeys": [{"prfSalt": "s"}])",
         "manifest's pendingPasskeys entry 1 is malformed: \"credentialID\" is missing or not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        EXPECT_PROOF_ERROR(decodeManifest(head + c.keys + "}"), c.error);
    }
    // Fifteen others and the first make sixteen, which a manifest may hold; a
    // label of 64 bytes of text (here 21 three-byte characters and one byte) is whole.
    std::string fifteen = sixteen.substr(0, sixteen.rfind(",{"));
    EXPECT_EQ(decodeManifest(head + R"("additionalPasskeys": [)" + fifteen + "]}").additionalPasskeys.size(), 15u);
    std::string label;
    // The length limit is counted in bytes, not characters: these 22 characters fill exactly 64
    // bytes.
    for (int index = 0; index < 21; ++index)
        label += "\xE2\x80\x94";
    label += "x";
    EXPECT_EQ(decodeManifest(head + R"("passkeyLabel": ")" + label + "\"}").passkeyLabel, label);
}
