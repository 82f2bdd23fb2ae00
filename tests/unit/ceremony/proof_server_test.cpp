// The request reader as bytes arrive in pieces, the header fields the server
// checks, the body decoder and the answers' exact bytes.
#include "ceremony/proof_server.h"

#include "common/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace ferrolatch;

namespace {

// Copies bytes into a string, so failed comparisons print readable text.
std::string text(std::span<const std::uint8_t> bytes)
{
    return {bytes.begin(), bytes.end()};
}

// The inverse of text: the characters' bytes, used to feed fixed strings to the functions under
// test.
Bytes bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Feeds the pieces in turn, as reads, until the reader says it is complete.
HTTPRequestReader readPieces(const std::vector<std::string>& pieces)
{
    HTTPRequestReader reader;
    for (const std::string& piece : pieces) {
        // Pieces after completion are never offered, as if a connection stopped being read.
        if (reader.complete())
            break;
        // A piece larger than the reader's free space is copied over several rounds. The loop also
        // stops mid-piece once the reader is complete, so later bytes are dropped.
        for (std::string_view rest = piece; !rest.empty() && !reader.complete();) {
            // space() is the writable area for the next read, and received(count) reports how many
            // bytes went into it. The two calls always come as a pair.
            std::span<std::uint8_t> space = reader.space();
            std::size_t count = std::min(space.size(), rest.size());
            std::copy_n(rest.begin(), count, space.begin());
            reader.received(count);
            rest.remove_prefix(count);
        }
    }
    return reader;
}

}

TEST(HTTPRequestReader, KnowsWhereARequestEnds)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool complete;   // by itself, without a pause or the end of the stream
        std::string read; // what it holds then
        bool malformed = false;
    };
    // The JSON text plus CR LF is 57 bytes, matching the Content-Length sent with it.
    const std::string body57 = R"({"credentialID":"abc","prfOutput":"0123456789abcdefgh"})" "\r\n";
    // A length is found whatever the letter case of its field name, with extra spaces, a plus sign
    // and LF line ends. A non-numeric length counts as none, so that GET ends at its blank line.
    // An empty, negative or overflowing length makes the request malformed yet complete. A POST
    // with no length never completes on its own.
    const Case cases[] = {
        {"GET ends at its blank line", {"GET /proof/t HTTP/1.1\r\nHost: x\r\n\r\n"}, true,
         "GET /proof/t HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"the blank line split over reads", {"GET / HTTP/1.1\r\n\r", "\n"}, true, "GET / HTTP/1.1\r\n\r\n"},
        {"Content-Length in pieces", {"POST /r HTTP/1.1\r\nContent-Length: 57\r\n\r\n", body57.substr(0, 20), body57.substr(20)},
         true, "POST /r HTTP/1.1\r\nContent-Length: 57\r\n\r\n" + body57},
        {"header name in any case, a plus sign and LF lines", {"POST /r HTTP/1.1\ncOnTeNt-LeNgTh:  +3 \n\r\n\r\nab", "c"},
         true, "POST /r HTTP/1.1\ncOnTeNt-LeNgTh:  +3 \n\r\n\r\nabc"},
        {"POST without a length waits for a pause", {"POST /r HTTP/1.1\r\n\r\n", "ab", "cd"}, false,
         "POST /r HTTP/1.1\r\n\r\nabcd"},
        {"a length that is no number counts as none", {"GET / HTTP/1.1\r\nContent-Length: ten\r\n\r\n"}, true,
         "GET / HTTP/1.1\r\nContent-Length: ten\r\n\r\n"},
        {"no blank line yet", {"GET /proof/t HTTP/1.1\r\n", "Host: x\r\n"}, false, "GET /proof/t HTTP/1.1\r\nHost: x\r\n"},
        {"empty length", {"POST /r HTTP/1.1\r\nContent-Length:\r\n\r\nabc"}, true, "", true},
        {"negative length", {"POST /r HTTP/1.1\r\nContent-Length: -5\r\n\r\nabc"}, true, "", true},
        {"length past the end of memory", {"POST /r HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n"}, true, "", true},
        {"length of more digits than any number",
         {"POST /r HTTP/1.1\r\nContent-Length: 999999999999999999999999\r\n\r\n"}, true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequestReader reader = readPieces(c.pieces);
        EXPECT_EQ(reader.complete(), c.complete);
        EXPECT_EQ(reader.malformed(), c.malformed);
        // A malformed request's bytes are not compared; only the two flags matter there.
        if (!c.malformed) {
            EXPECT_EQ(text(reader.bytes()), c.read);
        }
    }
}

// A POST without a length keeps reading until the buffer passes httpRequestBound. Bytes arrive in
// httpReadSize blocks, so the total overshoots the bound by at most one block.
TEST(HTTPRequestReader, IsCompleteOnceMoreThanTheBoundIsBuffered)
{
    std::vector<std::string> pieces {"POST /r HTTP/1.1\r\n\r\n"};
    for (int i = 0; i < 200; ++i)
        pieces.push_back(std::string(httpReadSize, 'a'));
    HTTPRequestReader reader = readPieces(pieces);
    EXPECT_TRUE(reader.complete());
    // The upper limit shows the reader stops within one read of crossing the bound.
    EXPECT_GT(reader.bytes().size(), httpRequestBound);
    EXPECT_LE(reader.bytes().size(), httpRequestBound + httpReadSize);
}

// Names match regardless of letter case, and values lose surrounding spaces. A name present twice
// gives nullopt, an empty value gives an empty string, and Host-Name is not taken for Host.
TEST(HeaderField, IsTheOneFieldOfThatNameTrimmed)
{
    const std::string header = "POST /result/t HTTP/1.1\r\nhost:  localhost:4242 \r\nOrigin: http://localhost:4242\r\n"
                               "X-Twice: a\r\nx-twice: b\r\nEmpty:\r\nHost-Name: other";
    EXPECT_EQ(headerField(header, "Host"), "localhost:4242");
    EXPECT_EQ(headerField(header, "ORIGIN"), "http://localhost:4242");
    EXPECT_EQ(headerField(header, "Empty"), "");
    EXPECT_EQ(headerField(header, "X-Twice"), std::nullopt) << "a repeated field counts as none";
    EXPECT_EQ(headerField(header, "Content-Type"), std::nullopt);
    // The first line is skipped even when it contains text shaped like a field.
    EXPECT_EQ(headerField("GET /Host: x HTTP/1.1", "GET /Host"), std::nullopt) << "the request line is no field";
}

TEST(DecodeRequestBody, UndoesTheChunkedCodingOrNamesTheFault)
{
    struct Case {
        const char* name;
        std::string header;
        std::string body;
        std::string decoded; // or, with error set, nothing
        std::string error;
    };
    // The header that turns decoding on. Without a space after the colon, the second case below is
    // left undecoded.
    const std::string chunked = "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked";
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    // A size line takes bare hex digits, in any case, optionally followed by ;extension. Text
    // after the zero chunk is not examined. Signs, a 0x prefix, spaces, an empty size and
    // non-ASCII bytes are refused. A 24-digit size is reported as a truncated body.
    const Case cases[] = {
        {"not chunked: unchanged", "POST /r HTTP/1.1\r\nContent-Length: 3", "1\r\nx", "1\r\nx", ""},
        {"the exact words only", "POST /r HTTP/1.1\r\nTransfer-Encoding:chunked", "1\r\nx", "1\r\nx", ""},
        {"1a then 0", chunked, "1a\r\n" + letters + "\r\n0\r\n\r\n", letters, ""},
        {"upper-case hex, an extension, unexamined trailers", "TRANSFER-ENCODING: CHUNKED",
         "1A;name=value\r\n" + letters + "\r\n2\r\n!!\r\n0\r\nTrailer: x\r\n", letters + "!!", ""},
        {"0x prefix", chunked, "0x1a\r\n" + letters + "\r\n0\r\n\r\n", "", "invalid chunk-size line"},
        {"a plus sign", chunked, "+1a\r\n" + letters + "\r\n0\r\n\r\n", "", "invalid chunk-size line"},
        {"a minus sign", chunked, "-1\r\nx\r\n0\r\n\r\n", "", "invalid chunk-size line"},
        {"white space", chunked, "1a \r\n" + letters + "\r\n0\r\n\r\n", "", "invalid chunk-size line"},
        {"an empty size", chunked, "\r\nx\r\n0\r\n\r\n", "", "invalid chunk-size line"},
        {"an empty size before an extension", chunked, ";x\r\nx\r\n0\r\n\r\n", "", "invalid chunk-size line"},
        {"a size line that is not ASCII", chunked, "1\xC3\xA9\r\nx\r\n0\r\n\r\n", "", "invalid chunk-size line"},
        {"data without CR LF after it", chunked, "1a\r\n" + letters + "XY0\r\n\r\n", "", "invalid chunk terminator"},
        {"no terminal chunk", chunked, "1a\r\n" + letters + "\r\n", "", "chunked request omitted its terminal chunk"},
        {"an empty body", chunked, "", "", "chunked request omitted its terminal chunk"},
        {"a size line without its CR LF", chunked, "1a", "", "truncated chunk-size line"},
        {"data shorter than its size", chunked, "1b\r\n" + letters + "\r\n", "", "truncated chunked request body"},
        {"a size past any body", chunked, "ffffffffffffffffffffffff\r\nx\r\n", "", "truncated chunked request body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes body = bytesOf(c.body);
        // An empty expected error means the decode must succeed. Otherwise it must throw a
        // ProofError with exactly that message.
        if (c.error.empty()) {
            EXPECT_EQ(text(decodeRequestBody(body, c.header).bytes()), c.decoded);
        } else {
            try {
                decodeRequestBody(body, c.header);
                // Reached only when no exception was thrown.
                ADD_FAILURE() << "decoded";
            } catch (const ProofError& error) {
                EXPECT_EQ(std::string(error.what()), c.error);
            }
        }
    }
}

// Content-Length is the body's byte count: 9 for "Not found", 0 for an empty body. Both answers
// carry no-store caching and Connection: close, in this header order.
TEST(HTTPResponse, HasTheExactHeaderAndBody)
{
    EXPECT_EQ(text(httpResponse("404 Not Found", "text/plain; charset=utf-8", "Not found")),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\nNot found");
    EXPECT_EQ(text(httpResponse("200 OK", "text/html", "")),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
}

// The header is the text before the first CR LF CR LF, without the blank line. An invalid UTF-8
// byte gives an empty string, while a blank line written as LF LF is not found and gives nullopt.
TEST(RequestHeaderText, IsTheUTF8BeforeTheBlankLine)
{
    EXPECT_EQ(requestHeaderText(bytesOf("GET / HTTP/1.1\r\nA: b\r\n\r\nbody")), "GET / HTTP/1.1\r\nA: b");
    EXPECT_EQ(requestHeaderText(bytesOf("GET /\xFF HTTP/1.1\r\n\r\n")), "");
    EXPECT_EQ(requestHeaderText(bytesOf("GET / HTTP/1.1\r\n\n\n")), std::nullopt);
}
