/*
 * Builds the menu-bar agent and reacts to system events for it. create() wires up the menu, the
 * mount guard, background work, the scanner and the command channel in dependency order,
 * subscribes to volume and file events, and posts the first scan. Each callback is wrapped by
 * whileAlive, so it holds the agent weakly and does nothing once the agent is gone. Both scans and
 * refreshes start from snapshot(), which adds the probed prompt-suppression flag to the system's
 * state. m_unmountRefreshWorkItem is the one pending delayed refresh; mounts, unmounts and
 * refreshes during a scan cancel or replace it.
 */
#include "agent/ferrolatch_agent.h"

#include "agent/display_text.h"
#include "agent/owned_task.h"
#include "common/constants.h"
#include "common/errors.h"
#include "enrolment/drive_registry.h"
#include "finder/sidebar_catalog.h"
#include "platform/log.h"

namespace ferrolatch {

namespace {

// Delays in seconds. Each unmount cancels the refresh still pending, so a burst of unmounts ends
// in one refresh 0.75 s after the last. Each mount posts a scan of its own. While a scan runs, the
// refresh is retried every 0.5 s.
constexpr double unmountRefreshDelay = 0.75;
constexpr double mountScanDelay = 0.75;
constexpr double scanningRefreshDelay = 0.5;

}

// m_available refers to the agent's flag, so every call follows the latest probe.
bool FerrolatchAgent::ProbedSuppression::install(std::string_view volumeUUID)
{
    if (m_available)
        return m_marker.install(volumeUUID);
    // When suppression is unavailable, the lenient instance reports "no change" while the strict
    // one throws.
    if (m_lenient)
        return false;
    throw ProofError(std::string(promptSuppressionUnsupported));
}

// Both suppressions bind to m_promptSuppressionAvailable by reference. The start-up one is strict,
// and its errors are logged per volume. The scan one is lenient.
FerrolatchAgent::FerrolatchAgent(Construction, Platform& platform, VolumePromptSuppression& marker,
                                 CapabilityProbe probe)
    : m_platform(platform), m_probe(std::move(probe)), m_startSuppression(marker, m_promptSuppressionAvailable, false),
      m_scanSuppression(marker, m_promptSuppressionAvailable, true)
{
}

std::shared_ptr<FerrolatchAgent> FerrolatchAgent::create(Platform& platform, VolumePromptSuppression& marker,
                                                         CapabilityProbe probe,
                                                         std::unique_ptr<ExplicitUnlockService> unlockService,
                                                         std::shared_ptr<BackgroundWork> background)
{
    // Construction is a private tag: only create() can name it, yet make_shared can still call the
    // public constructor.
    auto agent = std::make_shared<FerrolatchAgent>(Construction {}, platform, marker, std::move(probe));
    std::weak_ptr<FerrolatchAgent> weak = agent;
    // The menu's hooks reach the agent only weakly. Once the agent is gone, "scanning" answers
    // false and the snapshot hook returns an empty snapshot.
    agent->m_menu = std::make_shared<MenuController>(
        platform, MenuController::Hooks {
                      agent->whileAlive([](FerrolatchAgent& self) { self.refreshStatus(); }),
                      agent->whileAlive([](FerrolatchAgent& self) { self.scanForDrives(DriveScanner::Trigger::Requested); }),
                      agent->whileAlive([](FerrolatchAgent& self) { self.scanForDrives(); }),
                      [weak] {
                          auto self = weak.lock();
                          return self && self->scanning();
                      },
                      [weak] {
                          auto self = weak.lock();
                          return self ? self->snapshot() : StatusSnapshot {};
                      }});

    // Probed once per run; the start-up installs below depend on it.
    agent->m_promptSuppressionAvailable = agent->m_probe();
    // The registry is read once. The same set feeds the start-up marker installs and the guard's
    // initial enrolled volumes.
    std::set<std::string> registered = registeredVolumeUUIDs(platform.files, platform.paths);
    agent->suppressPromptsForRegisteredVolumes(registered);
    MainLoop& loop = platform.mainLoop;
    agent->m_mountGuard = std::make_unique<FerrolatchMountGuard>(
        platform.diskArbitration, platform.log, registered, [weak, &loop](const std::string& uuid) {
            // On the guard's queue: the scanner hears of it on the main loop,
            // before the mount that follows the attach.
            loop.post([weak, uuid] {
                if (auto self = weak.lock())
                    self->m_scanner->volumeAppeared(uuid);
            });
        });
    // Without an injected worker, the default threaded one reports back on the main loop.
    agent->m_background = background ? std::move(background) : threadedBackgroundWork(platform.mainLoop);
    // The scanner's unlockEnded callback refreshes the status once each child has ended.
    agent->m_scanner = std::make_unique<DriveScanner>(
        platform, *agent->m_mountGuard, agent->m_scanSuppression, *agent->m_menu, *agent->m_background,
        agent->whileAlive([](FerrolatchAgent& self) { self.refreshStatus(); }));
    agent->m_unlockService = std::move(unlockService);
    // The channel is pointed at the guard. The destructor detaches it with nullptr.
    if (agent->m_unlockService)
        agent->m_unlockService->serve(agent->m_mountGuard.get());

    // Events are heard and the start-up scan is queued before the menu takes
    // its first click: a row chosen then runs after the start-up scan.
    agent->observe();
    platform.mainLoop.post(agent->whileAlive([](FerrolatchAgent& self) { self.scanForDrives(); }));
    agent->m_menu->setTrayState(TrayState::Closed);
    agent->m_menu->buildMenu();
    agent->refreshStatus();
    return agent;
}

FerrolatchAgent::~FerrolatchAgent()
{
    // Cancels the pending refresh, removes every observer and detaches the channel, so nothing
    // outside calls into members that are about to be destroyed.
    if (m_unmountRefreshWorkItem)
        m_unmountRefreshWorkItem->cancel();
    if (m_volumeObserver)
        m_platform.volumeEvents.removeObserver(*m_volumeObserver);
    for (FileEvents::Token token : m_fileObservers)
        m_platform.fileEvents.removeObserver(token);
    if (m_unlockService)
        m_unlockService->serve(nullptr);
}

void FerrolatchAgent::observe()
{
    // Both wrappers are made once and captured by the observer. Other event kinds are ignored.
    auto didMount = whileAlive([](FerrolatchAgent& self) { self.volumeDidMount(); });
    auto didUnmount = whileAlive([](FerrolatchAgent& self) { self.volumeDidUnmount(); });
    m_volumeObserver = m_platform.volumeEvents.observe([didMount, didUnmount](const VolumeEvent& event) {
        if (event.kind == VolumeEventKind::DidMount)
            didMount();
        else if (event.kind == VolumeEventKind::DidUnmount)
            didUnmount();
    });
    // Watched, never polled: a drive forgotten or set up elsewhere, and a
    // system update that changes the APFS agent.
    m_fileObservers.push_back(m_platform.fileEvents.observe(
        registryDirectory(m_platform.paths), whileAlive([](FerrolatchAgent& self) { self.registryDidChange(); })));
    m_fileObservers.push_back(m_platform.fileEvents.observe(
        m_platform.paths.systemFile(apfsUserAgentPath),
        whileAlive([](FerrolatchAgent& self) { self.apfsAgentDidChange(); })));
}

std::function<void()> FerrolatchAgent::whileAlive(std::function<void(FerrolatchAgent&)> task)
{
    // weak_from_this is set only after make_shared has returned. Called from the constructor, this
    // would give tasks that never run, which is why create() does the wiring.
    return whileOwnerLives(weak_from_this(), m_platform.log, std::move(task));
}

std::shared_ptr<DelayedTask> FerrolatchAgent::after(double seconds, void (FerrolatchAgent::*task)())
{
    // Runs the given member function on the agent after the delay, provided the agent still
    // exists.
    return m_platform.mainLoop.postAfter(seconds, whileAlive([task](FerrolatchAgent& self) { (self.*task)(); }));
}

// Keeps the system APFS agent's prompt away from every enrolled volume;
// failures are logged and the agent goes on.
void FerrolatchAgent::suppressPromptsForRegisteredVolumes(const std::set<std::string>& uuids)
{
    bool changed = false;
    for (const std::string& uuid : uuids) {
        try {
            // install() is called first so that the || does not skip it once changed is already
            // true: every UUID gets its marker.
            changed = m_startSuppression.install(uuid) || changed;
        } catch (const std::exception& failure) {
            m_platform.log.write(formatLogLine("Ferrolatch could not install APFS prompt suppression for %@: %@",
                                               {uuid, failure.what()}));
        }
    }
    // The stale system agent is dismissed only when at least one marker was newly installed, and
    // at most once per call.
    if (changed) {
        try {
            m_startSuppression.dismissStaleAgent();
        } catch (const std::exception& failure) {
            m_platform.log.write(
                formatLogLine("Ferrolatch could not dismiss the stale APFS password agent: %@", {failure.what()}));
        }
    }
}

void FerrolatchAgent::volumeDidMount()
{
    // A pending unmount refresh is dropped because the scan refreshes afterwards anyway.
    if (m_unmountRefreshWorkItem) {
        m_unmountRefreshWorkItem->cancel();
        m_unmountRefreshWorkItem.reset();
    }
    m_platform.mainLoop.postAfter(mountScanDelay, whileAlive([](FerrolatchAgent& self) { self.scanForDrives(); }));
}

void FerrolatchAgent::volumeDidUnmount()
{
    if (m_unmountRefreshWorkItem)
        m_unmountRefreshWorkItem->cancel();
    m_unmountRefreshWorkItem = after(unmountRefreshDelay, &FerrolatchAgent::refreshStatus);
}

StatusSnapshot FerrolatchAgent::snapshot()
{
    StatusSnapshot taken = takeStatusSnapshot(
        {m_platform.tools, m_platform.files, m_platform.paths, m_platform.mountedVolumes});
    // Adds the flag that was last probed; the snapshot itself does not probe.
    taken.promptSuppressionAvailable = m_promptSuppressionAvailable;
    return taken;
}

void FerrolatchAgent::scanForDrives(DriveScanner::Trigger trigger)
{
    // No new scan starts while one is running.
    if (m_scanner->scanning())
        return;
    m_scanner->scan(trigger, snapshot());
    // Refreshes after the scan so the menu shows its result.
    refreshStatus();
}

void FerrolatchAgent::publishSidebarCatalog(const std::set<std::string>& uuids)
{
    try {
        FerrolatchFinderState::writeCatalog(m_platform.files, m_platform.notifications, uuids,
                                            FerrolatchFinderState::catalogURL(m_platform.paths));
    } catch (const std::exception& failure) {
        // A failed catalog write is only logged.
        m_platform.log.write(formatLogLine("Ferrolatch could not update sidebar icons: %@", {failure.what()}));
    }
}

void FerrolatchAgent::refreshStatus()
{
    StatusSnapshot now = snapshot();
    // Eject rows are refreshed even during a scan. Only the rest is deferred.
    m_menu->refreshEjectItems(now);
    if (m_scanner->scanning()) {
        if (m_unmountRefreshWorkItem)
            m_unmountRefreshWorkItem->cancel();
        // Takes over the one delayed-refresh slot and cancels any pending unmount refresh, which
        // this refresh now stands in for.
        m_unmountRefreshWorkItem = after(scanningRefreshDelay, &FerrolatchAgent::refreshStatus);
        return;
    }
    publishSidebarCatalog(now.enrolled);
    // The status line says which drive a child unlocks until it ends.
    if (!m_scanner->unlocking())
        m_menu->showStatus(now.summary());
}

void FerrolatchAgent::registryDidChange()
{
    // The registry is read again and replaces the guard's set of enrolled volumes as a whole.
    m_mountGuard->setEnrolledVolumes(registeredVolumeUUIDs(m_platform.files, m_platform.paths));
    refreshStatus();
}

void FerrolatchAgent::apfsAgentDidChange()
{
    bool wasAvailable = m_promptSuppressionAvailable;
    m_promptSuppressionAvailable = m_probe();
    // Drives registered without the marker get it once the system honours it.
    if (m_promptSuppressionAvailable && !wasAvailable)
        suppressPromptsForRegisteredVolumes(registeredVolumeUUIDs(m_platform.files, m_platform.paths));
    refreshStatus();
}

void runAgent(Platform& platform, VolumePromptSuppression& marker, const FerrolatchAgent::CapabilityProbe& probe)
{
    std::unique_ptr<ExplicitUnlockService> unlockService;
    try {
        // A null service means another agent of the same user already offers the channel.
        unlockService = ExplicitUnlockService::offer(platform.channels);
    } catch (const std::exception& failure) {
        // Without the channel, neither is the agent the user's only one nor
        // could the user's commands unlock past its guard: it does not start.
        throw ProofError(std::string("Ferrolatch could not open its channel for the user's commands: ") + failure.what());
    }
    if (!unlockService) {
        platform.out << agentAlreadyRunning << '\n';
        return;
    }
    platform.ui.prepareApplication();
    // The local keeps the agent alive until run() returns, which happens when quit() stops the
    // loop.
    std::shared_ptr<FerrolatchAgent> agent = FerrolatchAgent::create(platform, marker, probe, std::move(unlockService));
    platform.mainLoop.run();
}

}
