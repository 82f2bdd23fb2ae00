/*
 * Seals a volume password with AES-256-GCM under a key derived by HKDF-SHA-256 from a passkey's
 * PRF output, and opens such boxes, through OpenSSL's EVP interfaces. Enrollment runs
 * generateVolumePassword, deriveWrappingKey, wrapAssociatedData and sealPassword, then
 * base64url-encodes the nonce, ciphertext and tag together. openPassword reverses the sealing,
 * given the same key and associated data. Library failures become PlatformError values carrying
 * the header's codes, so a size error, a failed tag and any other fault stay distinguishable.
 */
#include "crypto/password_wrap.h"

#include "common/errors.h"
#include "crypto/base64url.h"
#include "crypto/random.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace ferrolatch {

namespace {

// Bytes of the AES-256 key: gcmContext rejects any other key size, and HKDF is asked for exactly
// this many.
constexpr std::size_t wrappingKeySize = 32;

// Any code outside the first three is reported as the underlying-error code, with that code's
// fixed description.
PlatformError cryptoError(long code)
{
    switch (code) {
    case cryptoKitIncorrectKeySize:
        return PlatformError(cryptoKitErrorDomain, code, incorrectKeySizeDescription);
    case cryptoKitIncorrectParameterSize:
        return PlatformError(cryptoKitErrorDomain, code, incorrectParameterSizeDescription);
    case cryptoKitAuthenticationFailure:
        return PlatformError(cryptoKitErrorDomain, code, authenticationFailureDescription);
    default:
        return PlatformError(cryptoKitErrorDomain, cryptoKitUnderlyingCryptoError,
                             "underlying crypto error (CryptoKit.CryptoKitError error 3)");
    }
}

[[noreturn]] void failUnderlying()
{
    throw cryptoError(cryptoKitUnderlyingCryptoError);
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// One deleter serves both the fetched KDF and its context, so both are released whichever step
// throws.
struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

std::span<const std::uint8_t> asBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OpenSSL takes lengths as int, so sizes above INT_MAX are reported as an incorrect parameter size
// instead of being truncated.
int checkedLength(std::size_t size)
{
    if (size > static_cast<std::size_t>(INT_MAX))
        throw cryptoError(cryptoKitIncorrectParameterSize);
    return static_cast<int>(size);
}

unsigned char* mutablePointer(std::span<const std::uint8_t> bytes)
{
    return const_cast<unsigned char*>(bytes.data());
}

// Order matters here: the cipher is chosen first, then the nonce length is set, and only then are
// key and nonce loaded, because GCM must know the length before it takes the nonce. An empty nonce
// or a key other than 32 bytes throws before anything is allocated.
CipherContext gcmContext(bool encrypt, const SecretBytes& key, std::span<const std::uint8_t> nonce)
{
    if (key.size() != wrappingKeySize)
        throw cryptoError(cryptoKitIncorrectKeySize);
    if (nonce.empty())
        throw cryptoError(cryptoKitIncorrectParameterSize);
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        failUnderlying();
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (init(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, checkedLength(nonce.size()), nullptr) != 1
        || init(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        failUnderlying();
    return context;
}

// With a null output buffer the update authenticates without encrypting, and it must come before
// any data update. Empty associated data is skipped, which gives the same tag as none.
void addAssociatedData(EVP_CIPHER_CTX* context, bool encrypt, std::span<const std::uint8_t> associatedData)
{
    if (associatedData.empty())
        return;
    int written = 0;
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    if (update(context, nullptr, &written, associatedData.data(), checkedLength(associatedData.size())) != 1)
        failUnderlying();
}

}

namespace detail {

// Parameters go into a fixed array of five: digest, key, optional salt, optional info and the end
// marker. A length HKDF cannot produce, above 255 × 32 = 8160 bytes, makes the derive call fail
// and throw.
SecretBytes hkdfSHA256(std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> info, std::size_t length)
{
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf)
        failUnderlying();
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context)
        failUnderlying();

    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutablePointer(inputKey), inputKey.size());
    // An absent salt and an empty one are the same to HKDF: a key of zeros.
    if (!salt.empty())
        params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutablePointer(salt), salt.size());
    if (!info.empty())
        params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutablePointer(info), info.size());
    params[count] = OSSL_PARAM_construct_end();

    SecretBytes key(length);
    if (EVP_KDF_derive(context.get(), key.data(), key.size(), params) != 1)
        failUnderlying();
    return key;
}

// One buffer is laid out as nonce, ciphertext, tag. A 12-byte nonce and a 5-byte plaintext give 12
// + 5 + 16 = 33 bytes, with the ciphertext at offset 12 and the tag at 17. GCM yields exactly as
// many ciphertext bytes as plaintext, so any other count throws.
std::vector<std::uint8_t> sealWithNonce(std::span<const std::uint8_t> plaintext, const SecretBytes& key,
                                        std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> associatedData)
{
    CipherContext context = gcmContext(true, key, nonce);
    addAssociatedData(context.get(), true, associatedData);

    std::vector<std::uint8_t> combined(nonce.size() + plaintext.size() + sealTagSize);
    std::copy(nonce.begin(), nonce.end(), combined.begin());
    std::uint8_t* ciphertext = combined.data() + nonce.size();
    int written = 0;
    // An empty plaintext skips the update, but the final call and tag fetch still run, giving a
    // box of nonce and tag only.
    if (!plaintext.empty()
        && EVP_EncryptUpdate(context.get(), ciphertext, &written, plaintext.data(), checkedLength(plaintext.size())) != 1)
        failUnderlying();
    int finalWritten = 0;
    if (EVP_EncryptFinal_ex(context.get(), ciphertext + written, &finalWritten) != 1)
        failUnderlying();
    if (static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten) != plaintext.size())
        throw ProofError("AES-GCM did not produce a combined sealed box");
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(sealTagSize),
                            ciphertext + plaintext.size()) != 1)
        throw ProofError("AES-GCM did not produce a combined sealed box");
    return combined;
}

}

// 32 bytes in unpadded base64url give 43 characters: 32 × 4 / 3, rounded up.
SecretBytes generateVolumePassword()
{
    SecretBytes bits = randomBytes(32);
    return base64URLEncodeSecret(bits.bytes());
}

SecretBytes deriveWrappingKey(const SecretBytes& prfOutput, std::span<const std::uint8_t> prfSalt)
{
    return detail::hkdfSHA256(prfOutput.bytes(), prfSalt, asBytes(wrapKeyInfo), wrappingKeySize);
}

// For relying party "rp" and credential "c", the data is the prefix followed by "rp|c". The vector
// is sized first and then filled in place.
std::vector<std::uint8_t> wrapAssociatedData(std::string_view relyingPartyID, std::string_view credentialText)
{
    std::vector<std::uint8_t> data(wrapAssociatedDataPrefix.size() + relyingPartyID.size() + 1 + credentialText.size());
    auto next = std::copy(wrapAssociatedDataPrefix.begin(), wrapAssociatedDataPrefix.end(), data.begin());
    next = std::copy(relyingPartyID.begin(), relyingPartyID.end(), next);
    *next++ = '|';
    std::copy(credentialText.begin(), credentialText.end(), next);
    return data;
}

std::vector<std::uint8_t> sealPassword(std::span<const std::uint8_t> plaintext, const SecretBytes& key,
                                       std::span<const std::uint8_t> associatedData)
{
    // Each call draws a fresh random 12-byte nonce; only the detail hook lets a caller choose one.
    SecretBytes nonce = randomBytes(sealNonceSize);
    return detail::sealWithNonce(plaintext, key, nonce.bytes(), associatedData);
}

// The first 12 bytes are the nonce, the last 16 the tag and the rest ciphertext. A 28-byte box
// opens to an empty password, and anything shorter is refused. The tag is set after the updates
// and checked in the final call. A wrong key, nonce, associated data, ciphertext or tag therefore
// all surface as an authentication failure.
SecretBytes openPassword(std::span<const std::uint8_t> combined, const SecretBytes& key,
                         std::span<const std::uint8_t> associatedData)
{
    if (combined.size() < sealNonceSize + sealTagSize)
        throw cryptoError(cryptoKitIncorrectParameterSize);
    std::span<const std::uint8_t> nonce = combined.first(sealNonceSize);
    std::span<const std::uint8_t> ciphertext = combined.subspan(sealNonceSize, combined.size() - sealNonceSize - sealTagSize);
    std::span<const std::uint8_t> tag = combined.last(sealTagSize);

    CipherContext context = gcmContext(false, key, nonce);
    addAssociatedData(context.get(), false, associatedData);
    SecretBytes plaintext(ciphertext.size());
    int written = 0;
    if (!ciphertext.empty()
        && EVP_DecryptUpdate(context.get(), plaintext.data(), &written, ciphertext.data(),
                             checkedLength(ciphertext.size())) != 1)
        failUnderlying();
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(sealTagSize),
                            mutablePointer(tag)) != 1)
        failUnderlying();
    int finalWritten = 0;
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &finalWritten) != 1)
        throw cryptoError(cryptoKitAuthenticationFailure); // the plaintext is wiped on the way out
    return plaintext;
}

// Opening needs the same PRF output, salt, relying party and credential text, because the key and
// the associated data both come from them.
std::string wrapPasswordForPasskey(const SecretBytes& password, const SecretBytes& prfOutput,
                                   std::span<const std::uint8_t> prfSalt, std::string_view relyingPartyID,
                                   std::string_view credentialText)
{
    SecretBytes key = deriveWrappingKey(prfOutput, prfSalt);
    return base64URLEncode(sealPassword(password.bytes(), key, wrapAssociatedData(relyingPartyID, credentialText)));
}

// The password is generated first and returned together with its wrapping, so the caller can set
// it on the volume and store the text. If wrapping throws, nothing is returned.
NewPasswordWrap wrapNewPassword(const SecretBytes& prfOutput, std::span<const std::uint8_t> prfSalt,
                                std::string_view relyingPartyID, std::string_view credentialText)
{
    SecretBytes password = generateVolumePassword();
    std::string wrapped = wrapPasswordForPasskey(password, prfOutput, prfSalt, relyingPartyID, credentialText);
    return {std::move(password), std::move(wrapped)};
}

}
