#pragma once

#include "platform/main_loop.h"

#include <functional>
#include <memory>

namespace ferrolatch {

// Runs a step that blocks for as long as the user takes (a child instance
// waiting at its passkey sheet) away from the main loop, so that the menu,
// "Quit Ferrolatch" and other drives are heard meanwhile. What follows the
// step runs on the main loop again.
class BackgroundWork {
public:
    virtual ~BackgroundWork() = default;
    // `work` runs on another thread and must not throw; `done` is posted to
    // the main loop once it returns, unless this has gone by then.
    virtual void run(std::function<void()> work, std::function<void()> done) = 0;
};

// A thread of its own for each step. A step still running when this goes is
// left to finish alone; its `done` is dropped.
std::unique_ptr<BackgroundWork> threadedBackgroundWork(MainLoop& loop);

}
