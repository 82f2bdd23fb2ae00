// Any local process can connect to the proof server: whatever bytes it sends,
// in whatever pieces, reading, routing and decoding must end in a request or
// one of the server's own failures, never read past the input or crash.
#include "ceremony/browser_reply.h"
#include "ceremony/proof_server.h"

#include "common/errors.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

using namespace ferrolatch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t piece = 1 + data[0] % 64;
    std::span<const std::uint8_t> input(data + 1, size - 1);

    HTTPRequestReader request;
    for (std::span<const std::uint8_t> rest = input; !rest.empty() && !request.complete();) {
        std::span<std::uint8_t> space = request.space();
        std::size_t count = std::min({piece, space.size(), rest.size()});
        std::copy_n(rest.begin(), count, space.begin());
        request.received(count);
        rest = rest.subspan(count);
    }
    std::span<const std::uint8_t> all = request.bytes();
    if (all.size() > input.size() || !std::equal(all.begin(), all.end(), input.begin()))
        std::abort();
    if (request.malformed())
        return 0;

    std::optional<std::string> header = requestHeaderText(all);
    if (!header)
        return 0;
    if (!request.headComplete())
        std::abort();
    for (const char* field : {"Host", "Origin", "Content-Type"})
        if (std::optional<std::string_view> value = headerField(*header, field); value && value->size() > header->size())
            std::abort();
    std::size_t bodyStart = std::string_view(reinterpret_cast<const char*>(all.data()), all.size()).find("\r\n\r\n") + 4;
    try {
        SecretBuffer body = decodeRequestBody(all.subspan(bodyStart), *header);
        if (body.size() > all.size() - bodyStart)
            std::abort();
        BrowserReply reply = readBrowserReply(body.bytes(), {});
        if (reply.credentialID.empty() || reply.prfOutput.size() != prfOutputSize)
            std::abort();
    } catch (const ProofError&) {
    } catch (const PlatformError&) {
    }
    return 0;
}
