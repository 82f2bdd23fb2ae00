/*
 * Encodes and decodes the one-line JSON request and answer texts, and keeps one claim file per
 * disk in the sysroot's claim directory. Decoders return an empty optional on any malformed input
 * instead of throwing. A claim file records its holder's pid and session. createClaim places it
 * only where none exists. currentClaim treats a claim whose process is dead, or whose text cannot
 * be read, as stale and deletes it, which lets createClaim try once more.
 */
#include "platform/macsim/arbitration_wire.h"

#include "platform/macsim/sysroot_sockets.h"
#include "platform/posix/atomic_write.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace ferrolatch::arbitration_wire {

using nlohmann::json;

namespace {

const char* requestName(Request request)
{
    switch (request) {
    case Request::Peek:
        return "peek";
    case Request::Approve:
        return "approve";
    case Request::Release:
        return "release";
    }
    // Reached only for a value outside the enumerators, which is then sent as a peek.
    return "peek";
}

}

std::string encodeMessage(const Message& message)
{
    json line = {{"request", requestName(message.request)}, {"disk", message.disk}};
    // An absent volumeUUID is written as an explicit null; decodeMessage accepts that as well as a
    // missing key.
    line["volumeUUID"] = message.volumeUUID ? json(*message.volumeUUID) : json(nullptr);
    // dump(-1) gives one unindented line, and the replace handler swaps invalid UTF-8, for
    // instance in a disk name, for U+FFFD instead of throwing.
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Message> decodeMessage(const std::string& text)
{
    try {
        json line = json::parse(text);
        Message message;
        std::string request = line.at("request").get<std::string>();
        // An unknown request word yields no message, like malformed JSON; a missing or non-string
        // disk does the same through the catch below.
        if (request == "peek")
            message.request = Request::Peek;
        else if (request == "approve")
            message.request = Request::Approve;
        else if (request == "release")
            message.request = Request::Release;
        else
            return std::nullopt;
        message.disk = line.at("disk").get<std::string>();
        // A volumeUUID that is null or any non-string value is ignored and leaves the field empty.
        if (line.contains("volumeUUID") && line["volumeUUID"].is_string())
            message.volumeUUID = line["volumeUUID"].get<std::string>();
        return message;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::string encodeAnswer(const std::optional<DiskDissenter>& dissenter)
{
    // The dissenter key is always present, null when there is none, because decodeAnswer requires
    // it.
    json answer = {{"dissenter", nullptr}};
    if (dissenter)
        answer["dissenter"] = {{"status", dissenter->status}, {"statusString", dissenter->statusString}};
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<DiskDissenter> decodeAnswer(const std::string& text)
{
    try {
        json answer = json::parse(text);
        const json& dissenter = answer.at("dissenter");
        if (dissenter.is_null())
            return std::nullopt;
        // Read as JSON reads any number, then held to the status's range: a
        // float or a huge integer must not be converted unchecked.
        const json& status = dissenter.at("status");
        // Status 5 passes. -1 and 2.5 are not unsigned integers, and 4294967296 exceeds
        // UINT32_MAX, so each of those is read as no dissenter.
        if (!status.is_number_unsigned() || status.get<std::uint64_t>() > UINT32_MAX)
            return std::nullopt;
        return DiskDissenter {static_cast<std::uint32_t>(status.get<std::uint64_t>()),
                              dissenter.at("statusString").get<std::string>()};
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::string claimFile(const std::string& sysroot, const std::string& disk)
{
    return sysroot_sockets::claimDirectory(sysroot) + "/" + disk;
}

bool createClaim(const std::string& sysroot, const std::string& disk, const Claim& claim)
{
    sysroot_sockets::makeDirectory(sysroot_sockets::claimDirectory(sysroot));
    std::string path = claimFile(sysroot, disk);
    // Written whole beside it, then moved into place without replacing: a
    // reader never sees a half-written claim, and the move refuses when the
    // disk is claimed already.
    std::string text = json {{"pid", claim.pid}, {"session", claim.session}}.dump();
    // At most two attempts. The first may meet a stale claim that currentClaim removes, so the
    // second can succeed. A second EEXIST ends the loop with false.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int number = writeThroughTemporary(path, text, 0644, Placement::KeepExisting);
        if (number == 0)
            return true;
        // Any error other than EEXIST, or a holder that is still alive, ends the attempt at once.
        if (number != EEXIST || currentClaim(sysroot, disk))
            return false;
        // A stale claim was removed by currentClaim: try once more.
    }
    return false;
}

std::optional<Claim> currentClaim(const std::string& sysroot, const std::string& disk)
{
    std::string path = claimFile(sysroot, disk);
    std::ifstream stream(path);
    if (!stream)
        return std::nullopt;
    std::stringstream text;
    text << stream.rdbuf();
    try {
        json record = json::parse(text.str());
        Claim claim {record.at("pid").get<long>(), record.at("session").get<std::string>()};
        // A claim whose process is not alive falls through to the unlink, as does one with
        // unparseable text or missing fields.
        if (sysroot_sockets::processAlive(claim.pid))
            return claim;
    } catch (const json::exception&) {
        // Half-written by a claimer that died: as good as gone.
    }
    ::unlink(path.c_str());
    return std::nullopt;
}

// Removes the file whoever holds it, and an unlink error such as a missing file is ignored.
void removeClaim(const std::string& sysroot, const std::string& disk)
{
    ::unlink(claimFile(sysroot, disk).c_str());
}

}
