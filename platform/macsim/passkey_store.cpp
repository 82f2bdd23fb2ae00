/*
 * Converts a list of stored passkeys to and from a line-based text file and reads and writes that
 * file whole. Encoding validates every passkey first, sizes one secret buffer exactly and fills it
 * through appendText and appendHex. Decoding checks the header, splits each newline-ended line on
 * tabs into five fields and rebuilds the passkey, refusing the whole file at the first bad line.
 * passkeyPrf derives PRF outputs from a passkey's secret.
 */
#include "platform/macsim/passkey_store.h"

#include "common/errors.h"
#include "common/hex.h"
#include "platform/posix/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/hmac.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string_view>

namespace ferrolatch {

namespace {

// Carries the format version; a file whose start differs is refused as an unknown format.
constexpr std::string_view header = "ferrolatch-macsim-passkeys 1\n";

// Writes two hex characters per byte at position at and advances it; the caller sized the buffer
// so at stays in range.
void appendHex(SecretBytes& out, std::size_t& at, std::span<const std::uint8_t> bytes)
{
    for (std::uint8_t byte : bytes)
        for (char digit : hexDigitsOf(byte))
            out.data()[at++] = static_cast<std::uint8_t>(digit);
}

void appendText(SecretBytes& out, std::size_t& at, std::string_view text)
{
    for (char c : text)
        out.data()[at++] = static_cast<std::uint8_t>(c);
}

// Only lowercase hex decodes; an uppercase or other character gives -1 and fails the field.
int hexValue(std::uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// out must hold text.size()/2 bytes; an odd length fails before anything is written.
bool decodeHex(std::span<const std::uint8_t> text, std::uint8_t* out)
{
    if (text.size() % 2 != 0)
        return false;
    for (std::size_t index = 0; index < text.size(); index += 2) {
        int high = hexValue(text[index]);
        int low = hexValue(text[index + 1]);
        if (high < 0 || low < 0)
            return false;
        out[index / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

std::span<const std::uint8_t> asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Tab and newline separate fields and records, so a text holding them, a carriage return or a NUL
// could not be read back.
bool plainText(std::span<const std::uint8_t> text)
{
    for (std::uint8_t c : text)
        if (c == '\t' || c == '\n' || c == '\r' || c == 0)
            return false;
    return true;
}

// Reads a whole file into a secret buffer; a missing file reads as empty.
SecretBytes readSecretFile(const std::string& path)
{
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT)
            return {};
        throw PlatformError::fromErrno(errno, path);
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        int error = errno;
        ::close(descriptor);
        throw PlatformError::fromErrno(error, path);
    }
    // Reads exactly the size fstat reported; a file that shrinks meanwhile hits end of file and
    // fails with EIO.
    SecretBytes contents(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t count = ::read(descriptor, contents.data() + done, contents.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            int error = count < 0 ? errno : EIO;
            ::close(descriptor);
            throw PlatformError::fromErrno(error, path);
        }
        done += static_cast<std::size_t>(count);
    }
    ::close(descriptor);
    return contents;
}

void writeSecretFileAtomically(const std::string& path, const SecretBytes& contents)
{
    // A nonzero result is an errno value from writing through a temporary file with mode 0600.
    if (int number = writeThroughTemporary(path, contents.bytes(), 0600))
        throw PlatformError::fromErrno(number, path);
}


}

SecretBytes encodePasskeyStore(const std::vector<StoredPasskey>& passkeys)
{
    // A line the decoder would refuse makes every credential in the file unreadable.
    for (const StoredPasskey& passkey : passkeys) {
        // Every passkey is checked before any byte is written, so a bad one produces nothing
        // rather than a partial file.
        if (passkey.credentialID.empty() || passkey.relyingParty.empty() || !plainText(asBytes(passkey.relyingParty))
            || !plainText(asBytes(passkey.userName)) || passkey.secret.size() != 32)
            throw ProofError("the passkey store of the virtual Mac cannot hold a passkey it could not read back");
    }
    std::size_t size = header.size();
    // Hex doubles each binary field, and 5 counts four tabs and a newline; a 20-byte identifier,
    // 4-byte handle and 32-byte secret add 40 + 8 + 64 + 5 plus the two texts.
    for (const StoredPasskey& passkey : passkeys)
        size += 2 * passkey.credentialID.size() + passkey.relyingParty.size() + 2 * passkey.userHandle.size()
            + passkey.userName.size() + 2 * passkey.secret.size() + 5;
    SecretBytes out(size);
    std::size_t at = 0;
    appendText(out, at, header);
    for (const StoredPasskey& passkey : passkeys) {
        appendHex(out, at, passkey.credentialID);
        appendText(out, at, "\t");
        appendText(out, at, passkey.relyingParty);
        appendText(out, at, "\t");
        appendHex(out, at, passkey.userHandle);
        appendText(out, at, "\t");
        appendText(out, at, passkey.userName);
        appendText(out, at, "\t");
        appendHex(out, at, passkey.secret.bytes());
        appendText(out, at, "\n");
    }
    return out;
}

std::vector<StoredPasskey> decodePasskeyStore(std::span<const std::uint8_t> file)
{
    // min stops a file shorter than the header from being read past its end; such a file fails the
    // comparison.
    std::string_view start(reinterpret_cast<const char*>(file.data()), std::min(file.size(), header.size()));
    if (start != header)
        throw ProofError("the passkey store of the virtual Mac has an unknown format");

    std::vector<StoredPasskey> passkeys;
    std::size_t at = header.size();
    std::size_t lineNumber = 1;
    while (at < file.size()) {
        ++lineNumber;
        std::size_t end = at;
        while (end < file.size() && file[end] != '\n')
            ++end;
        // Every record must end in a newline; a last line without one is reported as truncated.
        if (end == file.size())
            throw ProofError("the passkey store of the virtual Mac is truncated at line " + std::to_string(lineNumber));
        std::span<const std::uint8_t> line = file.subspan(at, end - at);
        at = end + 1;

        std::vector<std::span<const std::uint8_t>> fields;
        std::size_t fieldStart = 0;
        // Scanning through line.size() closes the last field, so n tabs give n+1 fields and an
        // empty line gives one empty field, which the check below refuses.
        for (std::size_t index = 0; index <= line.size(); ++index) {
            if (index == line.size() || line[index] == '\t') {
                fields.push_back(line.subspan(fieldStart, index - fieldStart));
                fieldStart = index + 1;
            }
        }
        auto damaged = [&] {
            return ProofError("the passkey store of the virtual Mac is damaged at line " + std::to_string(lineNumber));
        };
        if (fields.size() != 5 || fields[0].empty() || fields[1].empty() || !plainText(fields[1])
            || !plainText(fields[3]))
            throw damaged();

        StoredPasskey passkey;
        // Sizes are halved before decoding; an odd-length field is then refused by decodeHex.
        passkey.credentialID.resize(fields[0].size() / 2);
        passkey.userHandle.resize(fields[2].size() / 2);
        passkey.secret = SecretBytes(fields[4].size() / 2);
        // The secret must decode to exactly 32 bytes, that is 64 hex digits.
        if (!decodeHex(fields[0], passkey.credentialID.data()) || !decodeHex(fields[2], passkey.userHandle.data())
            || !decodeHex(fields[4], passkey.secret.data()) || passkey.secret.size() != 32)
            throw damaged();
        passkey.relyingParty.assign(reinterpret_cast<const char*>(fields[1].data()), fields[1].size());
        passkey.userName.assign(reinterpret_cast<const char*>(fields[3].data()), fields[3].size());
        passkeys.push_back(std::move(passkey));
    }
    return passkeys;
}

std::vector<StoredPasskey> readPasskeyStore(const std::string& path)
{
    SecretBytes file = readSecretFile(path);
    // A missing or zero-length file holds no passkeys and is never checked for a header.
    if (file.empty())
        return {};
    return decodePasskeyStore(file.bytes());
}

void writePasskeyStore(const std::string& path, const std::vector<StoredPasskey>& passkeys)
{
    writeSecretFileAtomically(path, encodePasskeyStore(passkeys));
}

std::string securityKeysDirectory(const std::string& sysroot)
{
    return sysroot + "/private/var/db/macsim/security-keys";
}

std::string pluggedSecurityKeysDirectory(const std::string& sysroot)
{
    return sysroot + "/private/var/run/macsim/security-keys";
}

SecretBytes passkeyPrf(const SecretBytes& secret, std::span<const std::uint8_t> salt)
{
    // The label, a zero byte and the salt are hashed first; that 32-byte digest is then the HMAC
    // message keyed by the secret.
    constexpr std::string_view label = "WebAuthn PRF";
    std::vector<std::uint8_t> message(label.begin(), label.end());
    message.push_back(0);
    message.insert(message.end(), salt.begin(), salt.end());
    std::uint8_t input[SHA256_DIGEST_LENGTH];
    unsigned int digestLength = 0;
    if (!EVP_Digest(message.data(), message.size(), input, &digestLength, EVP_sha256(), nullptr))
        throw PlatformError("com.apple.CryptoKit", 1, "SHA-256 failed");

    SecretBytes output(SHA256_DIGEST_LENGTH);
    unsigned int length = 0;
    // An HMAC failure or an output length other than 32 bytes throws rather than return a short
    // value.
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), input, sizeof input, output.data(), &length)
        || length != output.size())
        throw PlatformError("com.apple.CryptoKit", 1, "HMAC-SHA-256 failed");
    return output;
}

}
