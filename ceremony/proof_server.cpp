/*
 * Reads one HTTP request at a time into a secret buffer and provides the helpers that answer it.
 * The server calls space(), reads into it and passes the count to received(). received finds the
 * blank line after the header, and parseHeader turns Content-Length into the total length at which
 * the request is complete. Once the request has arrived, requestHeaderText, headerField and
 * decodeRequestBody take it apart. httpResponse and writeResponse build and send a close-delimited
 * answer.
 */
#include "ceremony/proof_server.h"

#include "common/ascii_case.h"
#include "common/errors.h"
#include "common/utf8.h"

#include <algorithm>
#include <limits>

namespace ferrolatch {

namespace {

constexpr std::string_view headerTerminator = "\r\n\r\n";

std::string_view textOf(std::span<const std::uint8_t> bytes)
{
    // Views the bytes as characters without copying; the view is valid only while the underlying
    // buffer is.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lines end at CR LF or a lone LF.
std::vector<std::string_view> headerLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The bound is inclusive, so text after the last LF still forms a line: "a\nb" gives "a" and
    // "b", and "a\n" gives "a" and "".
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Dropping a trailing CR lets CR LF and a lone LF both end a line.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::string_view trimmed(std::string_view text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

enum class LengthVerdict { Absent, Length, Malformed };

struct ContentLength {
    LengthVerdict verdict = LengthVerdict::Absent;
    std::size_t value = 0;
};

// A decimal number with an optional sign. Text that is no number at all is
// treated as no length, as before; a length that is empty, negative or too
// large to add to the header's end is refused outright.
ContentLength parseContentLength(std::string_view line)
{
    // The caller has matched the "content-length:" prefix, so find(':') lands on that colon and
    // the value is what follows it.
    std::string_view value = trimmed(line.substr(line.find(':') + 1));
    // For example "Content-Length:   " trims to nothing and is refused.
    if (value.empty())
        return {LengthVerdict::Malformed};
    bool negative = false;
    if (value.front() == '+' || value.front() == '-') {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    // Text such as "abc" or "12x" yields Absent, so the request is handled as if it carried no
    // length.
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {LengthVerdict::Absent};
    std::size_t number = 0;
    for (char digit : value) {
        // This check keeps number * 10 + digit within size_t for any digit 0 to 9 before the
        // multiply happens.
        if (number > (std::numeric_limits<std::size_t>::max() - 9) / 10)
            return {LengthVerdict::Malformed};
        number = number * 10 + static_cast<std::size_t>(digit - '0');
    }
    // "-0" passes as length 0, "-5" is refused and "+5" reads as 5.
    if (negative && number != 0)
        return {LengthVerdict::Malformed};
    return {LengthVerdict::Length, number};
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::size_t hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::size_t>(c - '0');
    // Only called after isHexDigit; c | 0x20 maps 'A' to 'F' onto 'a' to 'f', so 'C' gives 12.
    return static_cast<std::size_t>((c | 0x20) - 'a' + 10);
}

}

void HTTPRequestReader::received(std::size_t count)
{
    m_bytes.commit(count);
    if (!m_headerEnd) {
        // The terminator may straddle two reads.
        std::size_t from = m_bytes.size() - std::min(m_bytes.size(), count + headerTerminator.size() - 1);
        std::size_t terminator = textOf(m_bytes.bytes()).find(headerTerminator, from);
        // Runs at most once, because m_headerEnd is set inside parseHeader and the search is
        // skipped after that.
        if (terminator != std::string_view::npos)
            parseHeader(terminator + headerTerminator.size());
    }
    // The bound applies even before the header ends, so a sender that never sends a blank line
    // still finishes once more than httpRequestBound bytes are held.
    if ((m_expectedLength && m_bytes.size() >= *m_expectedLength) || m_bytes.size() > httpRequestBound)
        m_complete = true;
}

void HTTPRequestReader::parseHeader(std::size_t headerEnd)
{
    m_headerEnd = headerEnd;
    std::string_view header = textOf(m_bytes.bytes()).substr(0, headerEnd - headerTerminator.size());
    // A header that is not UTF-8 is searched as empty: no length is found and it does not start
    // with "POST ", so the request ends at the header.
    if (!isValidUTF8(header))
        header = {};
    std::optional<std::string_view> lengthLine;
    for (std::string_view line : headerLines(header)) {
        // Only the first Content-Length line counts; its first 15 characters are compared without
        // regard to case.
        if (equalIgnoringASCIICase(line.substr(0, 15), "content-length:")) {
            lengthLine = line;
            break;
        }
    }
    ContentLength length = lengthLine ? parseContentLength(*lengthLine) : ContentLength {};
    // A length that would overflow headerEnd + value is refused as well, since m_expectedLength
    // holds that sum.
    if (length.verdict == LengthVerdict::Malformed
        || (length.verdict == LengthVerdict::Length && length.value > std::numeric_limits<std::size_t>::max() - headerEnd)) {
        m_malformed = true;
        m_complete = true;
    } else if (length.verdict == LengthVerdict::Length) {
        m_expectedLength = headerEnd + length.value;
    } else if (!header.starts_with("POST ")) {
        m_expectedLength = headerEnd;
    }
    // A POST without a length is read until its sender pauses.
}

std::optional<std::string> requestHeaderText(std::span<const std::uint8_t> request)
{
    std::string_view text = textOf(request);
    std::size_t terminator = text.find(headerTerminator);
    if (terminator == std::string_view::npos)
        return std::nullopt;
    std::string_view header = text.substr(0, terminator);
    // An unreadable header gives an empty string rather than nothing, so "header present but not
    // UTF-8" stays distinct from "no blank line yet".
    return isValidUTF8(header) ? std::string(header) : std::string();
}

std::optional<std::string_view> headerField(std::string_view headerText, std::string_view name)
{
    std::optional<std::string_view> found;
    std::vector<std::string_view> lines = headerLines(headerText);
    // Starting at 1 skips the request line.
    for (std::size_t index = 1; index < lines.size(); ++index) {
        std::string_view line = lines[index];
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !equalIgnoringASCIICase(line.substr(0, colon), name))
            continue;
        // A second match voids the result entirely rather than picking either value.
        if (found)
            return std::nullopt;
        found = trimmed(line.substr(colon + 1));
    }
    return found;
}

SecretBuffer decodeRequestBody(std::span<const std::uint8_t> body, std::string_view headerText)
{
    SecretBuffer result;
    // Matched as a substring of the lowercased header, so the field name and value may be in any
    // case.
    if (asciiLowercased(headerText).find("transfer-encoding: chunked") == std::string::npos) {
        result.append(body);
        return result;
    }

    std::string_view text = textOf(body);
    std::size_t position = 0;
    while (true) {
        // Running out of text before a zero-size chunk means the body was cut short.
        if (position >= text.size())
            throw ProofError("chunked request omitted its terminal chunk");
        std::size_t lineEnd = text.find("\r\n", position);
        if (lineEnd == std::string_view::npos)
            throw ProofError("truncated chunk-size line");
        std::string_view sizeLine = text.substr(position, lineEnd - position);
        if (std::any_of(sizeLine.begin(), sizeLine.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
            throw ProofError("invalid chunk-size line");
        // Chunk extensions after ';' are ignored.
        sizeLine = sizeLine.substr(0, sizeLine.find(';'));
        if (sizeLine.empty() || !std::all_of(sizeLine.begin(), sizeLine.end(), isHexDigit))
            throw ProofError("invalid chunk-size line");
        // Saturates: a size past any body is simply too long for this one.
        std::size_t size = 0;
        // Once another digit would shift bits off the top, size sticks at the maximum and the size
        // > available test below then reports truncation.
        for (char digit : sizeLine)
            size = size > (std::numeric_limits<std::size_t>::max() >> 4) ? std::numeric_limits<std::size_t>::max()
                                                                          : (size << 4) | hexValue(digit);
        // A zero-size chunk ends the body; anything after it, such as trailers, is not read.
        if (size == 0)
            return result;
        std::size_t dataStart = lineEnd + 2;
        std::size_t available = text.size() - dataStart;
        // Each chunk needs its data plus CR LF; available - size is only computed once size <=
        // available holds, so it cannot wrap.
        if (size > available || available - size < 2)
            throw ProofError("truncated chunked request body");
        result.append(body.subspan(dataStart, size));
        if (text.substr(dataStart + size, 2) != "\r\n")
            throw ProofError("invalid chunk terminator");
        position = dataStart + size + 2;
    }
}

Bytes httpResponse(std::string_view statusText, std::string_view contentType, std::span<const std::uint8_t> body)
{
    // Content-Length and Connection: close tell the client where the answer ends; no-store keeps
    // it out of any cache.
    std::string head = "HTTP/1.1 " + std::string(statusText) + "\r\nContent-Type: " + std::string(contentType)
        + "\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    Bytes response(head.begin(), head.end());
    response.insert(response.end(), body.begin(), body.end());
    return response;
}

Bytes httpResponse(std::string_view statusText, std::string_view contentType, std::string_view body)
{
    return httpResponse(statusText, contentType,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

void writeResponse(LoopbackConnection& connection, std::span<const std::uint8_t> response)
{
    while (!response.empty()) {
        // send may write only part within httpWriteTimeout, so the loop resends the rest; 0 means
        // the peer took nothing and the answer is abandoned.
        std::size_t written = connection.send(response, httpWriteTimeout);
        if (written == 0)
            return;
        response = response.subspan(written);
    }
}

}
