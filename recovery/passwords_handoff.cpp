/*
 * Guides the user through creating an Apple Passwords entry for the recovery password, moving one
 * field at a time through the clipboard. recoveryEntry builds the five fields. stepThroughEntry
 * then does the shared work: it asks the system to open Passwords, clears the clipboard around
 * each field, and wipes the entry however the walk ends. There are two front ends that differ only
 * in how each step waits. guidedPasswordsSave shows alerts placed beside the Passwords windows,
 * found with passwordsWindowFrames and stepAlertTopLeft after waitForPasswordsWindow.
 * terminalPasswordsHandoff prints step lines and waits for Return on an input stream.
 */
#include "recovery/passwords_handoff.h"

#include "common/ascii_case.h"
#include "common/constants.h"
#include "common/errors.h"
#include "common/on_failure.h"
#include "disk/system_tools.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string_view>

namespace ferrolatch {

namespace {

// The gap in points kept between a step alert and both the Passwords windows and the edges of the
// visible frame.
constexpr double placementMargin = 24;
// Windows of 40 points or less on either side are skipped when looking for Passwords windows.
constexpr double minimumWindowSide = 40;
constexpr double windowWaitSeconds = 3.0;
constexpr double windowPollSeconds = 0.1;

// Zeroes in place, so the caller still holds a buffer of the same size that
// shows the zeros.
void zeroInPlace(SecretBytes& bytes)
{
    std::span<std::uint8_t> contents = bytes.mutableBytes();
    std::fill(contents.begin(), contents.end(), std::uint8_t {0});
}

void wipeEntry(std::vector<RecoveryField>& entry)
{
    for (RecoveryField& field : entry)
        field.value.wipe();
}

// Consumes one line without keeping it: a user who pastes into this terminal
// instead of Passwords has just typed the password, and it must not end up in
// a string. False at end of input, as a line read would be.
bool awaitReturn(std::istream& input)
{
    // gcount counts every character extracted, including the newline. A bare Return gives 1, and a
    // final line without a newline still counts. Only an input that is already at its end gives 0.
    input.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    return input.gcount() > 0;
}

bool intersects(const Rect& a, const Rect& b)
{
    // The comparisons are strict, so rectangles that only touch do not count: a.maxX 100 and
    // b.minX 100 do not intersect.
    return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

Rect unionOf(const Rect& a, const Rect& b)
{
    // The bounding box of both. For example, x spans 0–100 and 200–300 give a union spanning
    // 0–300, gap included.
    double minX = std::min(a.minX(), b.minX());
    double minY = std::min(a.minY(), b.minY());
    double maxX = std::max(a.maxX(), b.maxX());
    double maxY = std::max(a.maxY(), b.maxY());
    return {minX, minY, maxX - minX, maxY - minY};
}

Alert stepAlert(const RecoveryField& field, std::size_t index, std::size_t count)
{
    Alert alert;
    // The Password step alone gets the warning style.
    alert.style = field.name == "Password" ? AlertStyle::Warning : AlertStyle::Informational;
    alert.messageText = "Step " + std::to_string(index + 1) + " of " + std::to_string(count) + ": " + field.name
        + " copied";
    alert.informativeText = field.instruction + "\n\nFerrolatch clears the clipboard before copying the next field.";
    // On the last step the first button reads "Finish and Clear Clipboard". Both buttons lead to a
    // cleared clipboard.
    alert.buttons = {{index + 1 == count ? "Finish and Clear Clipboard" : "Next Field"},
                     {"Cancel and Clear Clipboard"}};
    return alert;
}

std::string copyFailure(HandoffVariant variant, const std::string& fieldName)
{
    if (variant == HandoffVariant::Window)
        return "could not copy the " + asciiLowercased(fieldName);
    return "could not place the " + asciiLowercased(fieldName) + " on the clipboard";
}

enum class HandoffEnd { Finished, Cancelled };

// How a handoff waits for the user at a step, the field being on the
// clipboard: true to go on, false when the user cancels.
using AwaitStep = std::function<bool(RecoveryField& field, std::size_t index, std::size_t count)>;

// The walk both handoffs share: Passwords is asked to open, then each field
// goes onto a clipboard cleared just before it, and the clipboard is cleared
// again when the walk finishes, is cancelled or fails. The entry is wiped
// however it ends.
HandoffEnd stepThroughEntry(ToolRunner& tools, Pasteboard& pasteboard, HandoffVariant variant,
                            std::vector<RecoveryField>& entry, const std::function<void()>& afterOpening,
                            const AwaitStep& awaitStep)
{
    // The guard covers exceptions from afterOpening, from a failed copy and from awaitStep. The
    // clearing inside it ignores its own failure, so the entry is still wiped when the clipboard
    // cannot be cleared.
    auto clearAndWipe = onFailure([&] {
        disregardingFailure([&] { pasteboard.clearContents(); });
        wipeEntry(entry);
    });
    // The user can open Passwords by hand; the handoff goes on.
    disregardingFailure([&] { runTool(tools, tools::open, {"-a", "Passwords"}); });
    // Runs after the open request even when that request failed. The window variant uses it to
    // wait for a Passwords window so the first alert can be placed beside it.
    afterOpening();

    HandoffEnd end = HandoffEnd::Finished;
    for (std::size_t index = 0; index < entry.size(); ++index) {
        RecoveryField& field = entry[index];
        // Clearing before each copy means a failed setString never leaves the previous field on
        // the clipboard.
        pasteboard.clearContents();
        if (!pasteboard.setString(field.value.bytes()))
            throw ProofError(copyFailure(variant, field.name));
        // A cancel stops the walk, and the fields after this one never reach the clipboard.
        if (!awaitStep(field, index, entry.size())) {
            end = HandoffEnd::Cancelled;
            break;
        }
        // The window's steps leave nothing behind while the user reads the next alert.
        if (variant == HandoffVariant::Window)
            pasteboard.clearContents();
    }
    // Cleared before the outcome is printed, so no line claims a clipboard still full.
    pasteboard.clearContents();
    // The guard is dismissed only after the final clear, so the normal path clears and wipes
    // exactly once here.
    clearAndWipe.dismiss();
    wipeEntry(entry);
    return end;
}

}

// For example, a volume "Data" with UUID U gives "Ferrolatch Data U". This is also the User Name
// field of the entry.
std::string recoveryAccount(const std::string& volumeName, const std::string& volumeUUID)
{
    return "Ferrolatch " + volumeName + " " + volumeUUID;
}

std::vector<RecoveryField> recoveryEntry(HandoffVariant variant, const SecretBytes& password,
                                         const std::string& volumeName, const std::string& volumeUUID)
{
    // The Notes field and two instructions depend on the variant. Only the window variant's Notes
    // mention Disk Utility.
    bool window = variant == HandoffVariant::Window;
    std::string notes = "Manual APFS recovery password for " + volumeName + " (" + volumeUUID + ")";
    if (window)
        notes += ". Use it in Disk Utility if Ferrolatch cannot unlock the disk.";

    std::vector<RecoveryField> entry;
    entry.push_back({"Title", SecretBytes::copyOf("Ferrolatch recovery: " + volumeName),
                     "In Passwords, click the + button to start a new entry, then paste into Title."});
    entry.push_back({"User Name", SecretBytes::copyOf(recoveryAccount(volumeName, volumeUUID)),
                     "Paste into User Name."});
    // The entry holds a clone, so wiping the entry leaves the caller's password intact. The
    // terminal handoff zeroes the caller's bytes separately.
    entry.push_back({"Password", password.clone(),
                     window ? "Paste into Password. Ferrolatch never shows it."
                            : "Paste into Password. The password is never printed."});
    entry.push_back({"Website", SecretBytes::copyOf(recoveryCredentialDomain), "Paste into Website."});
    entry.push_back({"Notes", SecretBytes::copyOf(notes),
                     window ? "Paste into Notes, then save the entry in Passwords." : "Paste into Notes and save the entry."});
    return entry;
}

void offerPasswordsRecoverySave(PasswordsHandoffServices& services, const SecretBytes& password,
                                const std::string& volumeName, const std::string& volumeUUID)
{
    Alert offer;
    offer.style = AlertStyle::Informational;
    offer.messageText = "Save a manual recovery password in Apple Passwords?";
    offer.informativeText = "Recommended: this iCloud-synced entry can unlock the disk directly in Disk Utility if "
                            "Ferrolatch or its passkey flow is unavailable. Ferrolatch will guide you through the five "
                            "Passwords fields and clear the clipboard after every step.";
    offer.buttons = {{"Save in Passwords"}, {"Later"}};
    services.ui.activate();
    // Only "Save in Passwords" starts the guided save. Every other response is logged as deferred.
    if (services.ui.runModal(offer) == alertFirstButtonReturn)
        guidedPasswordsSave(services, password, volumeName, volumeUUID);
    else
        services.out << "PASSWORDS RECOVERY SAVE DEFERRED\n";
}

void guidedPasswordsSave(PasswordsHandoffServices& services, const SecretBytes& password,
                         const std::string& volumeName, const std::string& volumeUUID)
{
    std::vector<RecoveryField> entry = recoveryEntry(HandoffVariant::Window, password, volumeName, volumeUUID);
    auto waitForWindow = [&] { waitForPasswordsWindow(services.workspace, services.mainLoop); };
    // Returns true only for the first button ("Next Field" or "Finish and Clear Clipboard"). The
    // cancel button returns false, which stepThroughEntry turns into HandoffEnd::Cancelled.
    auto askAtStep = [&](RecoveryField& field, std::size_t index, std::size_t count) {
        Alert alert = stepAlert(field, index, count);
        services.ui.activate();
        Size size = services.ui.layoutSize(alert);
        // Computed for every step, so the alerts follow Passwords when the user moves it.
        alert.topLeft = stepAlertTopLeft(passwordsWindowFrames(services.workspace), services.workspace.screens(),
                                         services.workspace.mainScreen(), size);
        return services.ui.runModal(alert) == alertFirstButtonReturn;
    };
    // Both outcomes report a cleared clipboard because stepThroughEntry clears it before
    // returning. A failure propagates as an exception instead and prints neither line.
    if (stepThroughEntry(services.tools, services.pasteboard, HandoffVariant::Window, entry, waitForWindow,
                         askAtStep)
        == HandoffEnd::Cancelled)
        services.out << "PASSWORDS RECOVERY SAVE CANCELLED — CLIPBOARD CLEARED\n";
    else
        services.out << "PASSWORDS RECOVERY SAVE COMPLETE — CLIPBOARD CLEARED\n";
}

std::vector<Rect> passwordsWindowFrames(Workspace& workspace)
{
    // Returns an empty list when no Passwords process runs, when there is no screen, or when the
    // window list cannot be read. stepAlertTopLeft then falls back to the top left of a screen.
    std::vector<std::int64_t> pids = workspace.runningApplicationPIDs(passwordsAppIdentifier);
    if (pids.empty())
        return {};
    std::vector<Screen> screens = workspace.screens();
    if (screens.empty())
        return {};
    const Rect firstFrame = screens.front().frame;
    std::optional<std::vector<WindowListEntry>> windows = workspace.onScreenWindowList();
    if (!windows)
        return {};

    std::set<std::int64_t> owners(pids.begin(), pids.end());
    std::vector<Rect> frames;
    for (const WindowListEntry& window : *windows) {
        if (!window.ownerPID || !owners.contains(*window.ownerPID))
            continue;
        // Only layer 0 windows with known bounds are kept, which leaves out menus, panels and
        // other overlay layers.
        if (!window.layer || *window.layer != 0 || !window.bounds)
            continue;
        const Rect& bounds = *window.bounds;
        if (!(bounds.width > minimumWindowSide && bounds.height > minimumWindowSide))
            continue;
        // Flips the vertical axis against the top of the first screen. With that screen's maxY at
        // 900, a window at y 100 that is 400 tall has maxY 500 and becomes minY 400 with its
        // origin at the bottom left.
        frames.push_back({bounds.minX(), firstFrame.maxY() - bounds.maxY(), bounds.width, bounds.height});
    }
    return frames;
}

void waitForPasswordsWindow(Workspace& workspace, MainLoop& mainLoop)
{
    Clock& clock = mainLoop.clock();
    const double deadline = clock.now() + windowWaitSeconds;
    for (;;) {
        // Checked before the deadline, so an already-open window returns at once. The loop polls
        // roughly every 0.1 s for about 3 s.
        if (!passwordsWindowFrames(workspace).empty())
            return;
        if (!(clock.now() < deadline))
            return;
        // Shared, not on the stack: the slice may still be queued if the loop
        // is left by an exception from another task.
        auto sliceOver = std::make_shared<bool>(false);
        // Each pass runs the main loop until a timer posted 0.1 s ahead sets the flag. This lets
        // UI and other queued work proceed while the function waits, instead of blocking the
        // thread.
        mainLoop.postAfter(windowPollSeconds, [sliceOver] { *sliceOver = true; });
        mainLoop.runUntil([&sliceOver] { return *sliceOver; });
    }
}

std::optional<Point> stepAlertTopLeft(const std::vector<Rect>& passwordsFrames, const std::vector<Screen>& screens,
                                      const std::optional<Screen>& mainScreen, Size alertSize)
{
    // All Passwords windows are merged into one bounding box, so the alert avoids every one of
    // them.
    std::optional<Rect> passwords;
    for (const Rect& frame : passwordsFrames)
        passwords = passwords ? unionOf(*passwords, frame) : frame;

    std::optional<Screen> screen;
    if (passwords) {
        // The screen is the first one overlapping the windows, then the main screen, then the
        // first screen. With no screen at all the function returns nullopt.
        auto found = std::find_if(screens.begin(), screens.end(),
                                  [&](const Screen& candidate) { return intersects(candidate.frame, *passwords); });
        if (found != screens.end())
            screen = *found;
    }
    if (!screen)
        screen = mainScreen;
    if (!screen && !screens.empty())
        screen = screens.front();
    if (!screen)
        return std::nullopt;

    const Rect& visible = screen->visibleFrame;
    const double width = alertSize.width;
    const double height = alertSize.height;
    // The fallback is the top left of the visible frame, inset by the margin, which also holds
    // when no Passwords window is known.
    double left = visible.minX() + placementMargin;
    double top = visible.maxY();
    if (passwords) {
        const Rect& u = *passwords;
        double leftSpace = u.minX() - visible.minX();
        double rightSpace = visible.maxX() - u.maxX();
        double belowSpace = u.minY() - visible.minY();
        double aboveSpace = visible.maxY() - u.maxY();
        // Placement goes beside the windows when the alert plus a margin on each side fits in the
        // wider side, and it uses that side, with ties going left. For example, with visible
        // 0–1440, windows at 400–1000 and width 300, the sides are 400 and 440. Since 348 ≤ 440,
        // left becomes 1000 + 24 = 1024.
        if (width + 2 * placementMargin <= std::max(leftSpace, rightSpace)) {
            left = rightSpace <= leftSpace ? u.minX() - placementMargin - width : u.maxX() + placementMargin;
            top = visible.maxY();
        } else if (height + 2 * placementMargin <= std::max(aboveSpace, belowSpace)) {
            left = visible.minX() + placementMargin;
            // Used when neither side fits. If there is at least as much room below as above, the
            // alert's top sits at the windows' bottom edge; otherwise it goes at the top of the
            // visible frame.
            top = aboveSpace <= belowSpace ? u.minY() : visible.maxY();
        }
    }
    // The point is a top-left corner with y growing upward, so subtracting the margin moves the
    // alert down from the chosen top.
    return Point {left, top - placementMargin};
}

void terminalPasswordsHandoff(TerminalHandoffServices& services, SecretBytes& password, const std::string& volumeName,
                              const std::string& volumeUUID)
{
    std::vector<RecoveryField> entry = recoveryEntry(HandoffVariant::Terminal, password, volumeName, volumeUUID);
    std::ostream& out = services.out;
    // The guard zeroes the caller's password if the copy or the input fails at any step, matching
    // what a confirmed Password step does.
    auto zeroPassword = onFailure([&] { zeroInPlace(password); });

    out << "MANUAL RECOVERY SAVE READY\n";
    auto waitForReturn = [&](RecoveryField& field, std::size_t index, std::size_t count) {
        bool last = index + 1 == count;
        out << "STEP " << index + 1 << "/" << count << " — " << field.name << " COPIED\n"
            << field.instruction << '\n'
            << (last ? "Press Return here after saving the entry to clear the clipboard."
                     : "Press Return here after pasting it to copy the next field.")
            << '\n';
        out.flush();

        // End of input throws. stepThroughEntry's guard then clears the clipboard and wipes the
        // entry, and this function's guard zeroes the caller's password.
        if (!awaitReturn(services.input))
            throw ProofError("manual recovery save was cancelled");

        // After the Password step is confirmed, both the caller's bytes and the entry's copy are
        // zeroed at once, instead of living on through the remaining steps.
        if (field.name == "Password") {
            zeroInPlace(password);
            field.value.wipe();
        }
        return true;
    };
    // The terminal steps never cancel, since they return true or throw, so the outcome is ignored.
    // The no-op afterOpening skips the window wait.
    stepThroughEntry(services.tools, services.pasteboard, HandoffVariant::Terminal, entry, [] {}, waitForReturn);
    zeroPassword.dismiss();
    out << "CLIPBOARD CLEARED\n";
}

}
