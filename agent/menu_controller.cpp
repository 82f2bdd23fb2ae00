/*
 * Keeps the status item's icon, status line and menu rows in step with the agent, and runs the
 * menu's actions. buildMenu builds m_menu and later code edits it in place. publishMenu copies the
 * current status line into the first row and the Finder sidebar check into its row before handing
 * the menu over, and refreshEjectItems replaces the eject rows. Actions hold the controller
 * weakly. Commands run as children of the program's own bundle, and their failures become warning
 * alerts. The agent is reached only through m_hooks.
 */
#include "agent/menu_controller.h"

#include "about/about_window.h"
#include "agent/display_text.h"
#include "agent/drive_chooser.h"
#include "agent/drive_discovery.h"
#include "agent/own_app_bundle.h"
#include "agent/owned_task.h"
#include "commands/login_item.h"
#include "common/path_text.h"
#include "finder/drive_eject.h"
#include "platform/log.h"

#include <algorithm>

namespace ferrolatch {

namespace {

// Volume names and error lines come from drives and children: the menu and
// alerts show them only made safe, and no longer than these.
constexpr std::size_t longestMenuText = 80;
// Limits passed to displaySafeText for menu rows and for alert text.
constexpr std::size_t longestAlertText = 500;

}

MenuController::MenuController(Platform& platform, Hooks hooks) : m_platform(platform), m_hooks(std::move(hooks)) {}

std::function<void()> MenuController::whileAlive(std::function<void(MenuController&)> task)
{
    // Tasks hold the controller weakly and do nothing once it is gone.
    return whileOwnerLives(weak_from_this(), m_platform.log, std::move(task));
}

// Turns a member function into a menu action through whileAlive.
std::function<void()> MenuController::action(void (MenuController::*member)())
{
    return whileAlive([member](MenuController& self) { (self.*member)(); });
}

void MenuController::menuWillOpen()
{
    // The extension's state is read again each time the menu opens, and the agent's refresh then
    // publishes it.
    m_finderSidebarChecked = m_platform.finderSync.isExtensionEnabled();
    m_hooks.refreshStatus();
}

void MenuController::setTrayState(TrayState state)
{
    // An unchanged state does no work, so the icon is looked up and loaded only on a change.
    if (m_trayState == state)
        return;
    m_trayState = state;
    TrayIcon icon = trayIcon(state);
    std::optional<std::string> path = m_platform.paths.bundleResource(icon.resourceName, "svg");
    StatusButton button = m_platform.statusItem.button();
    // The image is used only when its resource exists and loads. Otherwise the text title is
    // shown, so the item stays visible either way.
    if (path && m_platform.statusItem.canLoadImage(*path)) {
        button.title.clear();
        button.image = StatusImage {std::string(icon.resourceName), *path, 18, 18, true};
        button.toolTip = std::string(icon.toolTip);
    } else {
        button.image.reset();
        button.title = std::string(trayFallbackTitle);
    }
    m_platform.statusItem.setButton(button);
}

void MenuController::buildMenu()
{
    // The hook is copied into the action, which calls it only while the controller lives.
    auto scanFromMenu = m_hooks.scanFromMenu;
    AgentMenuActions actions {action(&MenuController::setupDrive),
                              whileAlive([scanFromMenu](MenuController&) { scanFromMenu(); }),
                              action(&MenuController::showOfflineRecoveryKey),
                              action(&MenuController::saveRecoveryInPasswords),
                              action(&MenuController::addSparePasskey),
                              action(&MenuController::toggleLoginItem),
                              action(&MenuController::showFinderSidebarSettings),
                              action(&MenuController::showAbout),
                              action(&MenuController::checkForUpdates),
                              action(&MenuController::quit)};
    m_finderSidebarChecked = m_platform.finderSync.isExtensionEnabled();
    // The menu is rebuilt from the current status line, the login-item state and the sidebar
    // check.
    m_menu = buildAgentMenu(m_statusLine, startsAtLogin(m_platform.loginItem), m_finderSidebarChecked, actions);
    publishMenu();
}

void MenuController::publishMenu()
{
    // Before buildMenu there are no rows, and nothing is published.
    if (m_menu.rows.empty())
        return;
    m_menu.rows.front().title = m_statusLine;
    for (MenuRow& row : m_menu.rows)
        if (row.title == finderSidebarTitle)
            row.checked = m_finderSidebarChecked;
    m_platform.statusItem.setMenu(m_menu, this);
}

void MenuController::setStatusLine(const std::string& text)
{
    // Every status line passes through displaySafeText before it is shown.
    m_statusLine = displaySafeText(text, longestMenuText);
    publishMenu();
}

void MenuController::showStatus(const StatusSummary& summary)
{
    setTrayState(summary.tray);
    setStatusLine(summary.line);
}

void MenuController::refreshEjectItems(const StatusSnapshot& snapshot)
{
    if (m_menu.rows.empty())
        return;
    // Old eject rows are found by their tag and removed. Target i is then inserted at index i + 1,
    // clamped to the end. With rows [status, setup] and targets A and B, the result is [status,
    // Eject A, Eject B, setup].
    std::erase_if(m_menu.rows, [](const MenuRow& row) { return row.tag == ejectMenuTag; });
    std::vector<FerrolatchEject::Target> targets =
        FerrolatchEject::ejectTargets(snapshot.enrolled, snapshot.mountedEnrolled(), m_platform.mountedVolumes);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        MenuRow row;
        row.title = displaySafeText(
            "Eject " + FerrolatchEject::targetDisplayName(targets[i], m_platform.mountedVolumes), longestMenuText);
        row.tag = ejectMenuTag;
        row.representedObject = targets[i].uuid;
        // The row is its own sender: the action reads the UUID it carries.
        row.action = whileAlive([sender = row](MenuController& self) { self.ejectDrive(sender); });
        m_menu.rows.insert(m_menu.rows.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, m_menu.rows.size())),
                           std::move(row));
    }
    publishMenu();
}

void MenuController::ejectDrive(const MenuRow& sender)
{
    // Ignored while a scan runs, or for a row that carries no UUID.
    if (m_hooks.scanning() || !sender.representedObject)
        return;
    try {
        // The drive may have gone since the menu showed the row.
        StatusSnapshot now = m_hooks.snapshot();
        FerrolatchEject::ejectVolume(
            *sender.representedObject, now.enrolled, now.mountedEnrolled(), m_platform.mountedVolumes,
            [this](const std::string& url) { m_platform.workspace.unmountAndEjectDevice(url); });
    } catch (const std::exception& failure) {
        showErrorAlert("Could not eject the Ferrolatch drive", failure.what());
    }
    // Refreshes whether or not the eject failed.
    m_hooks.refreshStatus();
}

void MenuController::showErrorAlert(const std::string& title, const std::string& description)
{
    // The agent never stops for a failure, not even one of the alert itself.
    try {
        m_platform.ui.activate();
        Alert alert;
        alert.style = AlertStyle::Warning;
        alert.messageText = title;
        alert.informativeText = displaySafeText(description, longestAlertText);
        alert.buttons = {{"OK"}};
        m_platform.ui.runModal(alert);
    } catch (const std::exception& failure) {
        // An alert that itself fails is only logged, with its text made safe as well.
        m_platform.log.write(
            formatLogLine("Ferrolatch could not show an alert: %@", {displaySafeText(failure.what(), longestAlertText)}));
    }
}

std::optional<std::string> MenuController::chooseDriveManifest(const std::string& purpose)
{
    // The chooser is offered the manifests found on the currently mounted volumes.
    return ferrolatch::chooseDriveManifest(m_platform.ui, m_platform.files,
                                           discoverManifests(m_platform.mountedVolumes, m_platform.files), purpose);
}

void MenuController::setupDrive()
{
    try {
        runInOwnAppBundle(m_platform.tools, m_platform.paths, m_platform.files, {"setup-drive"});
    } catch (const std::exception& failure) {
        showErrorAlert("Could not set up the drive", failure.what());
        return;
    }
    // A scan follows only when the set-up child ran without throwing.
    m_hooks.scanAfterSetUp();
}

void MenuController::runRecoveryCommand(const std::string& purpose, const std::string& command,
                                        const std::string& title)
{
    try {
        std::optional<std::string> manifest = chooseDriveManifest(purpose);
        // A cancelled chooser ends the command quietly.
        if (!manifest)
            return;
        runInOwnAppBundle(m_platform.tools, m_platform.paths, m_platform.files,
                          {command, lexicallyNormalizedPath(*manifest)});
    } catch (const std::exception& failure) {
        showErrorAlert(title, failure.what());
    }
}

void MenuController::showOfflineRecoveryKey()
{
    runRecoveryCommand("decrypt and show its recovery key", "native-offline-recovery",
                       "Could not show the offline recovery key");
}

void MenuController::saveRecoveryInPasswords()
{
    runRecoveryCommand("decrypt its recovery password for the guided Apple Passwords handoff",
                       "native-passwords-recovery", "Could not save the recovery password");
}

// As the recovery rows do: the child instance shows the sheets, the agent waits.
void MenuController::addSparePasskey()
{
    runRecoveryCommand("add a spare passkey to it", "add-passkey", "Could not add a passkey");
}

void MenuController::toggleLoginItem()
{
    bool changed = ::ferrolatch::toggleLoginItem(m_platform.loginItem, [this](std::string_view title,
                                                                            const std::exception& error) {
        showErrorAlert(std::string(title), error.what());
    });
    // The menu is rebuilt only when the login item changed, so its check mark follows.
    if (changed)
        buildMenu();
}

void MenuController::showFinderSidebarSettings()
{
    try {
        m_platform.finderSync.showExtensionManagementInterface();
    } catch (const std::exception& failure) {
        showErrorAlert("Could not open the Finder sidebar settings", failure.what());
    }
}

void MenuController::showAbout()
{
    showAboutWindow(m_platform.ui, m_platform.workspace, m_platform.files, m_platform.paths);
}

void MenuController::checkForUpdates()
{
    checkForUpdatesInBrowser(m_platform.workspace, m_platform.files, m_platform.paths);
}

void MenuController::quit()
{
    // Stopping the main loop makes runAgent's run() return.
    m_platform.mainLoop.stop();
}

}
