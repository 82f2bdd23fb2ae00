// FerrolatchFinder: the Finder extension's process. Finder starts it from the
// application bundle's PlugIns folder; here the entry point plays the system's
// extension main: it builds the extension's adapter set, creates the
// extension's object, runs the main loop until Finder ends the process with
// SIGTERM, then tears the object down. Nothing of the agent is linked in.
#include "common/on_failure.h"
#include "finder/extension_adapters.h"
#include "finder/finder_sync.h"
#include "platform/posix/standard_streams.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <pthread.h>
#include <thread>

using namespace ferrolatch;

namespace {

int runExtension(const sigset_t& endSignals)
{
    std::unique_ptr<ExtensionAdapterSet> adapters = extensionAdapters();
    FerrolatchFinderSync extension(adapters->services());
    adapters->checkIn();
    MainLoop& mainLoop = adapters->mainLoop();
    std::thread ending([&mainLoop, endSignals] {
        int received = 0;
        sigwait(&endSignals, &received);
        mainLoop.stop();
    });
    auto joined = atScopeExit([&ending] { ending.join(); });
    // Left by a failure, the waiting thread is still in sigwait: end it first.
    auto released = onFailure([&ending] { pthread_kill(ending.native_handle(), SIGTERM); });
    mainLoop.run();
    adapters->checkOut();
    return 0;
}

}

int main()
{
    reserveStandardDescriptors();
    // Blocked before any thread starts, so that only the waiting thread takes them.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    try {
        return runExtension(endSignals);
    } catch (const std::exception& failure) {
        std::cerr << "FerrolatchFinder: " << failure.what() << "\n";
        return 1;
    }
}
