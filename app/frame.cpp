/*
 * Runs a parsed command line. runCommandLine parses the words and either prints usage with status
 * 64 or hands on to runInvocation. That runs the agent or the command's handler and turns any
 * escaping exception into a prefixed error line and status 1. Window commands and the agent go
 * through the application context, which insists on the main thread and initialises the user
 * interface once.
 */
#include "app/frame.h"

#include "agent/ferrolatch_agent.h"
#include "app/command_line.h"
#include "app/prompt_suppression.h"
#include "common/errors.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace ferrolatch {

namespace {

void runHandler(const Invocation& invocation, Platform& platform, const ApplicationContext& applicationContext,
                const std::optional<std::string>& servicesUnavailable)
{
    // The agent needs the Mac's services as much as any command, and it runs in the application
    // context whenever one is given, whatever its interface.
    if (invocation.kind == Invocation::Kind::Agent) {
        if (servicesUnavailable)
            throw ProofError(*servicesUnavailable);
        auto agent = [&] {
            // The agent probes the capability itself, once per run.
            APFSPromptSuppression marker(promptSuppressionServices(platform), APFSPromptSuppression::Probe::ByCaller);
            runAgent(platform, marker, [&] { return apfsPromptSuppressionCapable(platform.files, platform.paths); });
        };
        if (applicationContext)
            applicationContext(agent);
        else
            agent();
        return;
    }

    // A path-resolution error from parsing is reported before unavailable services, so the user
    // sees the argument problem first.
    if (!invocation.argumentError.empty())
        throw ProofError(invocation.argumentError);
    const Command& command = *invocation.command;
    // Every handler reaches a Mac service; none starts without one.
    if (servicesUnavailable)
        throw ProofError(*servicesUnavailable);

    auto handler = [&] { command.handler(platform, invocation.arguments); };
    if (command.ui == Interface::Windows && applicationContext)
        applicationContext(handler);
    else
        handler();
}

}

ApplicationContext mainThreadApplicationContext(std::thread::id mainThread, std::function<void()> initialiseUi,
                                                std::optional<std::string> unavailableReason)
{
    // The flag is shared by every copy of the returned function, so the interface is initialised
    // once however often the context is copied or called.
    auto initialised = std::make_shared<bool>(false);
    return [=](const std::function<void()>& handler) {
        // Off the main thread the process aborts instead of throwing.
        if (std::this_thread::get_id() != mainThread) {
            std::fputs("ferrolatch-proof: a user-interface command ran off the main thread\n", stderr);
            std::abort();
        }
        // Unavailable windows fail before initialisation, so initialiseUi never runs in that case;
        // if initialiseUi throws, the flag stays false and the next call tries again.
        if (unavailableReason)
            throw ProofError(*unavailableReason);
        if (!*initialised) {
            if (initialiseUi)
                initialiseUi();
            *initialised = true;
        }
        handler();
    };
}

int reportUsage(std::ostream& error)
{
    error << usageText() << std::flush;
    return 64;
}

int runCommandLine(std::span<const std::string> words, std::string_view workingDirectory, Platform& platform,
                   std::ostream& error, const ApplicationContext& applicationContext,
                   const std::optional<std::string>& servicesUnavailable)
{
    Invocation invocation = parseCommandLine(words, workingDirectory);
    if (invocation.kind == Invocation::Kind::Usage)
        return reportUsage(error);
    return runInvocation(invocation, platform, error, applicationContext, servicesUnavailable);
}

int runInvocation(const Invocation& invocation, Platform& platform, std::ostream& error,
                  const ApplicationContext& applicationContext, const std::optional<std::string>& servicesUnavailable)
{
    try {
        runHandler(invocation, platform, applicationContext, servicesUnavailable);
    } catch (const std::exception& failure) {
        error << "ferrolatch-proof: " << failure.what() << '\n' << std::flush;
        return 1;
    }
    return 0;
}

}
