#pragma once

#include "agent/background_work.h"
#include "agent/menu_controller.h"
#include "agent/mount_guard.h"
#include "agent/status_snapshot.h"
#include "enrolment/drive_registry.h"
#include "platform/platform.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace ferrolatch {

// Finds set-up drives on the mounted bootstrap volumes and unlocks each in a
// child instance of the program, where its passkey sheet shows. One
// insertion of a drive gets one attempt: a drive already tried (unlocked,
// being unlocked, cancelled or failed) is passed over by later scans until
// its disk is attached again or the user asks for a scan from the menu.
//
// The child runs away from the main loop, one at a time: the agent hears its
// menu and other drives meanwhile, and a drive found during an unlock waits
// its turn. A drive this Mac does not know yet is registered and guarded only
// once its unlock succeeded.
class DriveScanner {
public:
    enum class Trigger {
        Automatic, // the agent's start, a mount, a finished set-up
        Requested, // "Scan for Ferrolatch Drives": every drive is tried again
    };

    // `unlockEnded` is called on the main loop after each child's unlock.
    DriveScanner(Platform& platform, FerrolatchMountGuard& guard, VolumePromptSuppression& suppression,
                 MenuController& menu, BackgroundWork& background, std::function<void()> unlockEnded);

    // Does nothing while a scan runs; reports only through the menu.
    void scan(Trigger trigger, const StatusSnapshot& snapshot);
    bool scanning() const { return m_scanning; }
    // A child is unlocking a drive, or drives wait for their turn.
    bool unlocking() const { return m_current != nullptr || !m_waiting.empty(); }

    // A volume of this UUID was just attached: if it is a drive's bootstrap
    // volume, that drive counts as inserted anew.
    void volumeAppeared(const std::string& uuid);

private:
    struct Unlock {
        std::string uuid; // canonical
        std::string manifestPath;
        std::string name;
        bool registerWhenUnlocked = false; // a drive this Mac did not know
        Trigger trigger = Trigger::Automatic;
    };
    struct Running;

    void scanManifest(const std::string& discovered, const StatusSnapshot& snapshot, Trigger trigger);
    bool queued(const std::string& uuid) const;
    void startNextUnlock();
    void unlockFinished(const std::shared_ptr<Running>& running);
    void openUnlocked(const Unlock& unlock);
    void forgetDepartedDrives(const StatusSnapshot& snapshot);
    void reportScanFailure(const std::string& description);

    Platform& m_platform;
    FerrolatchMountGuard& m_guard;
    VolumePromptSuppression& m_suppression;
    MenuController& m_menu;
    BackgroundWork& m_background;
    std::function<void()> m_unlockEnded;
    bool m_scanning = false;
    // The drives this insertion has tried, by their bootstrap volume.
    std::set<std::string> m_attempted;
    std::deque<Unlock> m_waiting;
    std::shared_ptr<Running> m_current;
    // What a child's end holds weakly: the scanner may be gone by then.
    std::shared_ptr<DriveScanner*> m_self = std::make_shared<DriveScanner*>(this);
};

}
