#pragma once

#include "platform/local_channels.h"

#include <string>

namespace ferrolatch {

// The virtual Mac's per-user channel, a service of its own like its others:
// each user has a folder under the sysroot's private/var/run/macsim/users/
// (shared like /tmp: mode 01777), named by the user id and open to that user
// only (mode 0700), where an offered service listens on SERVICE.sock. Both
// folders and the socket are checked, not followed, before use: one that is
// another user's is refused. SERVICE.lock beside it is locked by the
// offering process for as long as it offers, so a second offer of a live
// service is refused and one left by a dead process is taken over; an offer
// removes only the socket it bound. A connection from another user's process
// is closed unanswered, and a requester connects only to its own user's.
// Each service answers on a thread of its own that never waits on one
// requester: a connection must send its request within a deadline and read
// its reply, holds at most one kept value, and only so many are served at once.
class MacsimLocalChannels final : public LocalChannels {
public:
    MacsimLocalChannels(std::string sysroot, unsigned userID);

    std::unique_ptr<ChannelOffer> offer(std::string_view service, Handler handler) override;
    std::unique_ptr<ChannelConnection> connect(std::string_view service) override;

    // The user's folder of services.
    static std::string userDirectory(const std::string& sysroot, unsigned userID);

private:
    std::string m_sysroot;
    unsigned m_userID;
};

}
