/*
 * Talks to the agent over a local channel with requests of the form "verb UUID". A window is the
 * open connection, kept only when the agent answers allowedReply to the explicit-unlock request;
 * the volume is unlocked while that connection stays open.
 */
#include "commands/agent_unlock_window.h"

#include "common/build_config.h"
#include "enrolment/volume_uuid.h"

namespace ferrolatch {

namespace agent_channel {

std::string serviceName()
{
    return std::string(build::bundleIdentifier) + ".agent";
}

std::string explicitUnlockRequest(std::string_view volumeUUID)
{
    return std::string(explicitUnlockVerb) + " " + std::string(volumeUUID);
}

std::optional<std::string> parseExplicitUnlockRequest(std::string_view request)
{
    // Needs the verb, one space and something after it; canonicalVolumeUUID decides whether the
    // rest is a volume UUID.
    if (!request.starts_with(explicitUnlockVerb) || request.size() <= explicitUnlockVerb.size()
        || request[explicitUnlockVerb.size()] != ' ')
        return std::nullopt;
    return canonicalVolumeUUID(request.substr(explicitUnlockVerb.size() + 1));
}

}

AgentUnlockWindow openAgentUnlockWindow(LocalChannels& channels, std::string_view volumeUUID)
{
    std::unique_ptr<ChannelConnection> connection = channels.connect(agent_channel::serviceName());
    // An unreachable agent or any reply other than allowedReply gives an empty window rather than
    // an error.
    if (!connection)
        return {};
    std::optional<std::string> reply =
        connection->request(agent_channel::explicitUnlockRequest(volumeUUID), agent_channel::answerTimeout);
    if (reply != agent_channel::allowedReply)
        return {};
    return AgentUnlockWindow(std::move(connection));
}

void unlockAPFSVolumeBesideAgent(LocalChannels& channels, ToolRunner& tools, const APFSVolume& volume,
                                 const SecretBytes& password)
{
    // The window lives until this function returns, covering the whole unlock; the unlock goes
    // ahead even when the window is empty.
    AgentUnlockWindow window = openAgentUnlockWindow(channels, volume.uuid);
    unlockAPFSVolume(tools, volume.device, password);
}

}
