#pragma once

#include "agent/display_text.h"
#include "platform/log.h"

#include <exception>
#include <functional>
#include <memory>

namespace ferrolatch {

// A main-loop task of an owner that may be gone by the time it runs: it runs
// only while the owner lives. The agent never stops for a failure: one that
// escapes the task is logged and the agent goes on.
template <typename Owner>
std::function<void()> whileOwnerLives(std::weak_ptr<Owner> owner, Log& log, std::function<void(Owner&)> task)
{
    return [owner = std::move(owner), &log, task = std::move(task)] {
        auto self = owner.lock();
        if (!self)
            return;
        try {
            task(*self);
        } catch (const std::exception& failure) {
            logMenuBarTaskFailure(log, failure);
        }
    };
}

}
