#pragma once

#include "common/secret_buffer.h"
#include "platform/loopback_sockets.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolatch {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t httpReadSize = 8192;
inline constexpr std::size_t httpRequestBound = 0xFFFFF; // no further read once more is buffered
inline constexpr double httpReceiveTimeout = 0.25;       // seconds of silence that end a request
inline constexpr double httpHeadSeconds = 1.5;           // the request line and header must have come by then
inline constexpr double httpWriteTimeout = 1.0;          // for the peer to take each part of an answer

// One request as its bytes arrive. It may carry a PRF output, so the bytes
// are held as a secret. The reader knows when the request is complete by
// itself (its Content-Length reached, the bound passed, or a length that
// cannot be honoured); a pause, the end of the stream or a deadline is the
// server's to notice.
class HTTPRequestReader {
public:
    // Room for the next read; pass what was read to received().
    std::span<std::uint8_t> space() { return m_bytes.spaceFor(httpReadSize); }
    void received(std::size_t count);

    bool complete() const { return m_complete; }
    // The blank line after the header has arrived.
    bool headComplete() const { return m_headerEnd.has_value(); }
    // The header announced a length that cannot be honoured (empty, signed,
    // or past the end of memory): the request is answered as malformed.
    bool malformed() const { return m_malformed; }
    std::span<const std::uint8_t> bytes() const { return m_bytes.bytes(); }

private:
    void parseHeader(std::size_t headerEnd);

    SecretBuffer m_bytes;
    std::optional<std::size_t> m_headerEnd;
    std::optional<std::size_t> m_expectedLength;
    bool m_complete = false;
    bool m_malformed = false;
};

// The header text of a request: the bytes before the first blank line as
// UTF-8, or empty when they are not UTF-8; nothing when there is no blank line.
std::optional<std::string> requestHeaderText(std::span<const std::uint8_t> request);

// The value of the header field with this name (in any case), without the
// white space around it; nothing when the field is missing or appears more
// than once, so a second value can never stand in for the first.
std::optional<std::string_view> headerField(std::string_view headerText, std::string_view name);

// The chunked transfer coding undone when the header asks for it; otherwise
// the body as it is. Fails with the ProofError of the first fault.
SecretBuffer decodeRequestBody(std::span<const std::uint8_t> body, std::string_view headerText);

Bytes httpResponse(std::string_view statusText, std::string_view contentType, std::span<const std::uint8_t> body);
Bytes httpResponse(std::string_view statusText, std::string_view contentType, std::string_view body);

// Writes all of the bytes, stopping silently when the peer takes no more.
void writeResponse(LoopbackConnection& connection, std::span<const std::uint8_t> response);

}
