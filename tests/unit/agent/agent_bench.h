#pragma once

#include "agent/ferrolatch_agent.h"
#include "enrolment/drive_registry.h"
#include "platform/platform.h"
#include "tests/support/agent_fakes.h"
#include "tests/support/finder_sync_fakes.h"
#include "tests/support/login_item_fakes.h"
#include "tests/support/registry_fakes.h"

#include <algorithm>
#include <sstream>

namespace ferrolatch::testing {

// An agent on the fake machine, with every port it reaches recorded.
struct AgentBench {
    Events events;
    MemoryFiles files;
    RecordingLog log;
    FakePaths paths = agentPaths();
    FakeMachine machine {events, files};
    FakeWorkspace workspace;
    FakeMainLoop loop;
    FakeUi ui;
    FakeStatusItem statusItem {events};
    FakeCenters centers; // the distributed notifications and the workspace's volume events
    FakeDiskArbitration arbitration;
    RecordingSuppression suppression;
    FakeLoginItem loginItem {LoginItemStatus::NotRegistered};
    FakeFinderSyncController finderSync;
    FakeFileEvents fileEvents;
    FakeLocalChannels channels;
    std::shared_ptr<FakeBackgroundWork> background = std::make_shared<FakeBackgroundWork>(loop);
    std::ostringstream out;
    bool capable = true;
    int probes = 0;
    Platform platform {.tools = machine, .out = out, .files = files, .log = log, .paths = paths,
                       .workspace = workspace, .mainLoop = loop, .ui = ui, .diskArbitration = arbitration,
                       .notifications = centers, .volumeEvents = centers, .mountedVolumes = machine,
                       .statusItem = statusItem, .loginItem = loginItem, .finderSync = finderSync,
                       .fileEvents = fileEvents, .channels = channels};

    AgentBench()
    {
        // One event list for the machine, the workspace and the alerts. Alerts
        // take their first button; claims go unanswered; icons neither load nor set.
        workspace.journal = &events;
        answerWithFirstButtons(ui, events);
        arbitration.ignoresClaims = true;
        workspace.imageLoads = false;
        workspace.setIconSucceeds = false;
        // As the workspace does: each change is heard on the main loop.
        machine.announce = [this](VolumeEventKind kind) { loop.post([this, kind] { centers.fire(kind); }); };
    }

    std::shared_ptr<FerrolatchAgent> start()
    {
        return FerrolatchAgent::create(
            platform, suppression,
            [this] {
                ++probes;
                return capable;
            },
            nullptr, background);
    }

    // A drive that set-up has registered on this Mac.
    FakeDrive& enroll(FakeDrive drive)
    {
        registerDrive(files, paths, suppression, driveManifest(drive));
        arbitration.describe(drive.dataDevice(), drive.uuid);
        return machine.add(drive);
    }

    // Runs the main loop until nothing more falls due within a minute: the
    // insertion, its scan and every scan the mounts it made bring about.
    void settle() { loop.advance(60); }

    // The children started with these words ("mount-drive /Volumes/FERROLATCH/ferrolatch.json").
    long children(const std::string& words) const
    {
        return count("open -n -W --stderr ERRORS /Applications/Ferrolatch.app --args " + words);
    }
    long finderWindows() const
    {
        return std::count_if(events.begin(), events.end(), [](const std::string& event) {
            return event.starts_with("open file://");
        });
    }

    // Whether the guard would refuse the data volume's mount now.
    bool blocked(FerrolatchAgent& agent, const FakeDrive& drive)
    {
        arbitration.describe(drive.dataDevice(), drive.uuid);
        return agent.mountGuard().shouldBlock({drive.dataDevice(), 0});
    }

    long count(const std::string& event) const
    {
        return std::count(events.begin(), events.end(), event);
    }
};

}
