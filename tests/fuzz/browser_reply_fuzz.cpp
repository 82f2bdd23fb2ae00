// The reply reader is our own JSON reader: for any body it must agree with
// the JSON library on whether the body is JSON, and on the two members it
// keeps, and fail only with the decoder's or the ceremony's own messages.
#include "ceremony/browser_reply.h"

#include "common/errors.h"
#include "common/json_bounds.h"
#include "crypto/base64url.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace ferrolatch;

namespace {

constexpr std::string_view notJSON = "the given data was not valid JSON.";

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (jsonNestsDeeperThan(text, outsideJSONDepthLimit))
        return 0;
    nlohmann::json expected = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    try {
        BrowserReply reply = readBrowserReply({data, size}, {});
        if (expected.is_discarded() || !expected.is_object())
            std::abort();
        if (expected.value("credentialID", std::string()) != reply.credentialID)
            std::abort();
        auto prf = base64URLDecode(expected.value("prfOutput", std::string()));
        if (!prf || !reply.prfOutput.equals(*prf))
            std::abort();
    } catch (const PlatformError& failure) {
        bool readAsInvalid = endsWith(failure.what(), notJSON);
        if (readAsInvalid != expected.is_discarded())
            std::abort();
    } catch (const ProofError&) {
        if (expected.is_discarded() || !expected.is_object())
            std::abort();
    }
    return 0;
}
