/*
 * Tests two ways of handing a recovery password to the Passwords app one field at a time through
 * the clipboard. The guided flow shows step alerts placed beside the Passwords window; the
 * terminal flow prints each step and waits for Return. Both take their five fields from
 * recoveryEntry, clear the clipboard before each placement and at the end, and print their cleared
 * line only after the last clear has succeeded. The guided flow opens Passwords, waits on a manual
 * clock up to three seconds for a window, flips window frames into screen coordinates and places
 * each alert with stepAlertTopLeft. The terminal flow zeroes the caller's buffer once the password
 * has been placed.
 */
#include "recovery/passwords_handoff.h"

#include "common/constants.h"
#include "platform/headless/headless_main_loop.h"
#include "tests/support/fakes.h"
#include "tests/support/recovery_fakes.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ferrolatch;
using namespace ferrolatch::recovery_testing;
using ferrolatch::testing::FakeToolRunner;

namespace {

const std::string key43 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg";
const std::string uuid = "6A0D3C2E-1F4B-4E8A-9C7D-5B3A2F1E0D9C";
const std::string website(recoveryCredentialDomain);

// Returns the thrown exception's text, or "no error" when the action returns normally.
std::string messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

bool allZero(const SecretBytes& bytes)
{
    return std::all_of(bytes.bytes().begin(), bytes.bytes().end(), [](std::uint8_t b) { return b == 0; });
}

// One 1440 by 900 screen with a 25-point menu bar.
Screen mainDisplay() { return {{0, 0, 1440, 900}, {0, 0, 1440, 875}}; }

// The window variant's field values in order: title, user name, password, website, notes. The
// terminal variant differs only in a shorter note.
const std::vector<std::string> windowValues = {
    "Ferrolatch recovery: Backup",
    "Ferrolatch Backup " + uuid,
    key43,
    website,
    "Manual APFS recovery password for Backup (" + uuid + "). Use it in Disk Utility if Ferrolatch cannot unlock the disk.",
};

}

TEST(RecoveryEntry, HoldsTheFiveFieldsOfEachVariant)
{
    SecretBytes password = SecretBytes::copyOf(key43);
    auto window = recoveryEntry(HandoffVariant::Window, password, "Backup", uuid);
    auto terminal = recoveryEntry(HandoffVariant::Terminal, password, "Backup", uuid);
    ASSERT_EQ(window.size(), 5u);
    ASSERT_EQ(terminal.size(), 5u);

    const std::vector<std::string> names = {"Title", "User Name", "Password", "Website", "Notes"};
    // The terminal note stops after the UUID and leaves out the Disk Utility sentence.
    const std::vector<std::string> terminalValues = {windowValues[0], windowValues[1], key43, website,
                                                     "Manual APFS recovery password for Backup (" + uuid + ")"};
    const std::vector<std::string> windowInstructions = {
        "In Passwords, click the + button to start a new entry, then paste into Title.", "Paste into User Name.",
        "Paste into Password. Ferrolatch never shows it.", "Paste into Website.",
        "Paste into Notes, then save the entry in Passwords."};
    const std::vector<std::string> terminalInstructions = {
        windowInstructions[0], windowInstructions[1], "Paste into Password. The password is never printed.",
        windowInstructions[3], "Paste into Notes and save the entry."};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(window[i].name, names[i]);
        EXPECT_EQ(terminal[i].name, names[i]);
        EXPECT_EQ(textOf(window[i].value), windowValues[i]);
        EXPECT_EQ(textOf(terminal[i].value), terminalValues[i]);
        EXPECT_EQ(window[i].instruction, windowInstructions[i]);
        EXPECT_EQ(terminal[i].instruction, terminalInstructions[i]);
    }
    EXPECT_EQ(recoveryAccount("Backup", uuid), "Ferrolatch Backup " + uuid);
    EXPECT_EQ(website.find('/'), std::string::npos) << "a bare host name";
}

namespace {

// The services bundle references to the fakes, and the main loop runs on the manual clock, so
// waits advance simulated time instead of real time.
struct GuidedFixture : ::testing::Test {
    FakeUi ui;
    std::ostringstream out;
    FakePasteboard pasteboard;
    FakeToolRunner tools;
    FakeWorkspace workspace;
    ManualClock clock;
    HeadlessMainLoop loop {clock};
    PasswordsHandoffServices services {ui, out, pasteboard, tools, workspace, loop};
    SecretBytes password = SecretBytes::copyOf(key43);

    GuidedFixture()
    {
        workspace.screenList = {mainDisplay()};
        workspace.main = mainDisplay();
        // Canned result for the call that opens Passwords by name, so the launch step succeeds
        // unless a test marks the tool as missing.
        tools.answers[{"-a", "Passwords"}] = ToolOutcome {0, "", ""};
    }

    // Answers step n with a button, checking the clipboard holds that step's field alone.
    FakeUi::Answer step(std::size_t n, std::optional<std::size_t> button)
    {
        // Steps are numbered from 1, so step n shows windowValues[n - 1]. The value is captured by
        // copy because the check runs later, when the alert is answered.
        std::string expected = windowValues[n - 1];
        return {"Step " + std::to_string(n) + " of 5", button, {}, [this, expected] {
                    ASSERT_TRUE(pasteboard.contents.has_value());
                    EXPECT_EQ(*pasteboard.contents, expected);
                }};
    }
};

}

TEST_F(GuidedFixture, HandsOverEachFieldAloneAndEndsWithAnEmptyClipboard)
{
    workspace.passwordsPIDs = {77};
    // Flipped against the 900-point screen, this window spans y 375 to 875. It leaves 1440 - 600 =
    // 840 points to its right, so every alert goes to x 600 + 24 = 624 on the top row at 851.
    workspace.windows = std::vector<WindowListEntry> {{77, 0, Rect {0, 25, 600, 500}}};
    ui.answers = {step(1, 0), step(2, 0), step(3, 0), step(4, 0), step(5, 0)};
    guidedPasswordsSave(services, password, "Backup", uuid);

    EXPECT_EQ(out.str(), "PASSWORDS RECOVERY SAVE COMPLETE — CLIPBOARD CLEARED\n");
    EXPECT_FALSE(pasteboard.contents);
    EXPECT_EQ(tools.commands(), (std::vector<std::vector<std::string>> {{"/usr/bin/open", "-a", "Passwords"}}));
    EXPECT_TRUE(password.equals(key43)) << "the caller's bytes are left alone";

    // Cleared before every placement and after every confirmed step: never two fields at once.
    std::vector<std::string> expectedHistory;
    // Each field adds clear, set and clear, and one final clear ends the run: eleven clears for
    // five fields.
    for (const auto& value : windowValues)
        expectedHistory.insert(expectedHistory.end(), {"clear", "set " + value, "clear"});
    expectedHistory.push_back("clear");
    EXPECT_EQ(pasteboard.history, expectedHistory);

    ASSERT_EQ(ui.shown.size(), 5u);
    const char* names[] = {"Title", "User Name", "Password", "Website", "Notes"};
    std::vector<std::string> expectedEvents;
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(names[i]);
        const ShownAlert& alert = ui.shown[i];
        EXPECT_EQ(alert.message, "Step " + std::to_string(i + 1) + " of 5: " + names[i] + " copied");
        // In this flow, activate comes before each step's layout and run.
        expectedEvents.insert(expectedEvents.end(), {"activate", "layout " + alert.message, "run " + alert.message});
        // Only the password step uses the warning style.
        EXPECT_EQ(alert.style, i == 2 ? AlertStyle::Warning : AlertStyle::Informational);
        EXPECT_EQ(alert.buttons, (std::vector<std::string> {i == 4 ? "Finish and Clear Clipboard" : "Next Field",
                                                            "Cancel and Clear Clipboard"}));
        EXPECT_TRUE(alert.informative.ends_with("\n\nFerrolatch clears the clipboard before copying the next field."));
        // Neither the alert text nor the printed output ever contains the key.
        EXPECT_EQ(alert.informative.find(key43), std::string::npos);
        // Passwords sits at the left edge of the visible frame: the alerts go to its right.
        ASSERT_TRUE(alert.topLeft);
        EXPECT_EQ(alert.topLeft->x, 624);
        EXPECT_EQ(alert.topLeft->y, 851);
    }
    EXPECT_EQ(ui.events, expectedEvents);
    EXPECT_EQ(ui.shown[2].informative,
              "Paste into Password. Ferrolatch never shows it.\n\nFerrolatch clears the clipboard before copying the "
              "next field.");
    EXPECT_EQ(out.str().find(key43), std::string::npos);
}

TEST_F(GuidedFixture, CancellingAtAnyStepClearsAndSucceeds)
{
    // Every step from 1 to 5 is ended once with the Cancel button and once by dismissal. Both give
    // the cancelled line, an empty clipboard and no further alerts.
    for (std::size_t cancelAt = 1; cancelAt <= 5; ++cancelAt) {
        for (std::optional<std::size_t> how : {std::optional<std::size_t>(1), std::optional<std::size_t>()}) {
            SCOPED_TRACE("step " + std::to_string(cancelAt) + (how ? " cancel" : " dismissed"));
            ui = FakeUi {};
            out.str("");
            pasteboard = FakePasteboard {};
            for (std::size_t n = 1; n < cancelAt; ++n)
                ui.answers.push_back(step(n, 0));
            ui.answers.push_back(step(cancelAt, how));
            guidedPasswordsSave(services, password, "Backup", uuid);
            EXPECT_EQ(out.str(), "PASSWORDS RECOVERY SAVE CANCELLED — CLIPBOARD CLEARED\n");
            EXPECT_FALSE(pasteboard.contents);
            EXPECT_EQ(ui.shown.size(), cancelAt);
        }
    }
}

TEST_F(GuidedFixture, AFieldThatCannotBePlacedFailsWithItsName)
{
    const char* messages[] = {"could not copy the title", "could not copy the user name", "could not copy the password",
                              "could not copy the website", "could not copy the notes"};
    for (int failing = 1; failing <= 5; ++failing) {
        SCOPED_TRACE(failing);
        ui = FakeUi {};
        out.str("");
        pasteboard = FakePasteboard {};
        // The nth placement is refused, and earlier steps are answered so the flow reaches it. The
        // message names that field, the clipboard still ends with a clear, and nothing is printed.
        pasteboard.refuseSetNumber = failing;
        for (int n = 1; n < failing; ++n)
            ui.answers.push_back(step(static_cast<std::size_t>(n), 0));
        EXPECT_EQ(messageOf([&] { guidedPasswordsSave(services, password, "Backup", uuid); }), messages[failing - 1]);
        EXPECT_FALSE(pasteboard.contents);
        EXPECT_EQ(pasteboard.history.back(), "clear");
        EXPECT_EQ(out.str(), "");
    }
}

TEST_F(GuidedFixture, GoesOnWhenPasswordsCannotBeOpenedOrShowsNoWindow)
{
    // With the open tool missing, the flow still waits the full three seconds for a window that
    // never appears. It then puts the alerts at the default corner: 24 from the left, 851 up.
    tools.missing.insert("/usr/bin/open");
    ui.answers = {step(1, 0), step(2, 0), step(3, 0), step(4, 0), step(5, 0)};
    double start = clock.now();
    guidedPasswordsSave(services, password, "Backup", uuid);
    EXPECT_EQ(out.str(), "PASSWORDS RECOVERY SAVE COMPLETE — CLIPBOARD CLEARED\n");
    EXPECT_NEAR(clock.now() - start, 3.0, 0.11) << "waited the three seconds for a window";
    ASSERT_TRUE(ui.shown[0].topLeft);
    EXPECT_EQ(ui.shown[0].topLeft->x, 24);
    EXPECT_EQ(ui.shown[0].topLeft->y, 851);
}

TEST_F(GuidedFixture, AnAlertFailureStillClearsTheClipboard)
{
    ui.answers = {step(1, 0)}; // the second alert finds no answer and throws
    EXPECT_EQ(messageOf([&] { guidedPasswordsSave(services, password, "Backup", uuid); }),
              "no answer left for alert \"Step 2 of 5: User Name copied\"");
    EXPECT_FALSE(pasteboard.contents);
}

TEST_F(GuidedFixture, ClaimsAClearedClipboardOnlyOnceItIsCleared)
{
    // The final clear fails: the error is the outcome, not the success line.
    pasteboard.failClearNumber = 11;
    ui.answers = {step(1, 0), step(2, 0), step(3, 0), step(4, 0), step(5, 0)};
    // The clear's error text is passed through unchanged, and no line is printed.
    EXPECT_EQ(messageOf([&] { guidedPasswordsSave(services, password, "Backup", uuid); }), "Input/output error");
    EXPECT_EQ(out.str(), "");

    ui = FakeUi {};
    pasteboard = FakePasteboard {};
    pasteboard.failClearNumber = 2; // the clear on cancelling the first step
    ui.answers = {step(1, 1)};
    EXPECT_EQ(messageOf([&] { guidedPasswordsSave(services, password, "Backup", uuid); }), "Input/output error");
    EXPECT_EQ(out.str(), "");
}

TEST_F(GuidedFixture, TheOfferRunsTheHandoffOrDefers)
{
    // Later defers without launching Passwords.
    ui.answers = {{"Save a manual recovery password in Apple Passwords?", 1, {}, {}}};
    offerPasswordsRecoverySave(services, password, "Backup", uuid);
    EXPECT_EQ(out.str(), "PASSWORDS RECOVERY SAVE DEFERRED\n");
    EXPECT_TRUE(tools.calls.empty());
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].message, "Save a manual recovery password in Apple Passwords?");
    EXPECT_EQ(ui.shown[0].style, AlertStyle::Informational);
    EXPECT_EQ(ui.shown[0].buttons, (std::vector<std::string> {"Save in Passwords", "Later"}));
    EXPECT_EQ(ui.shown[0].informative,
              "Recommended: this iCloud-synced entry can unlock the disk directly in Disk Utility if Ferrolatch or its "
              "passkey flow is unavailable. Ferrolatch will guide you through the five Passwords fields and clear the "
              "clipboard after every step.");
    EXPECT_EQ(ui.events.front(), "activate");

    ui = FakeUi {};
    out.str("");
    // Accepting runs the guided flow, and cancelling its first step gives the cancelled line.
    ui.answers = {{"Save a manual recovery password in Apple Passwords?", 0, {}, {}}, step(1, 1)};
    offerPasswordsRecoverySave(services, password, "Backup", uuid);
    EXPECT_EQ(out.str(), "PASSWORDS RECOVERY SAVE CANCELLED — CLIPBOARD CLEARED\n");
}

TEST_F(GuidedFixture, WaitsForTheWindowOnlyUntilItAppears)
{
    // Passwords shows its window one second after it was asked to open.
    double start = clock.now();
    // Runs before each workspace query. From one simulated second on, it reports a running
    // Passwords with one window.
    workspace.beforeQuery = [&](FakeWorkspace& w) {
        if (clock.now() - start >= 1.0) {
            w.passwordsPIDs = {9};
            w.windows = std::vector<WindowListEntry> {{9, 0, Rect {100, 100, 500, 400}}};
        }
    };
    waitForPasswordsWindow(workspace, loop);
    // The wait returns as soon as the window is seen; the tolerance allows for the polling
    // interval.
    EXPECT_NEAR(clock.now() - start, 1.0, 0.11);
    EXPECT_EQ(workspace.askedIdentifiers.front(), "com.apple.Passwords");

    workspace.beforeQuery = nullptr;
    workspace.passwordsPIDs.clear();
    start = clock.now();
    int before = workspace.pidQueries;
    waitForPasswordsWindow(workspace, loop);
    EXPECT_NEAR(clock.now() - start, 3.0, 0.11);
    // With no Passwords process, the wait lasts the full three seconds and polls every tenth of a
    // second, which is at least 30 process queries.
    EXPECT_GE(workspace.pidQueries - before, 30) << "polled every tenth of a second";
}

TEST(PasswordsWindowFrames, KeepsNormalPasswordsWindowsAndFlipsThemToScreenCoordinates)
{
    FakeWorkspace workspace;
    // The second screen is taller; the flip uses the first one.
    workspace.screenList = {mainDisplay(), Screen {{1440, 0, 1920, 1200}, {1440, 0, 1920, 1175}}};
    workspace.passwordsPIDs = {7, 8};
    workspace.windows = std::vector<WindowListEntry> {
        {7, 0, Rect {100, 50, 800, 600}},  // kept: y = 900 - 650
        {99, 0, Rect {0, 0, 500, 500}},    // another application
        {8, 3, Rect {0, 0, 500, 500}},     // not a normal window
        {8, std::nullopt, Rect {0, 0, 500, 500}},
        {std::nullopt, 0, Rect {0, 0, 500, 500}},
        {8, 0, std::nullopt},              // bounds that do not convert
        {8, 0, Rect {0, 0, 40, 500}},      // too narrow
        {8, 0, Rect {0, 0, 500, 40}},      // too low
        {8, 0, Rect {1500, 10, 41, 41}},   // kept: y = 900 - 51
    };
    // Kept windows belong to Passwords processes, sit at the normal level, have bounds, and
    // measure more than 40 points each way. y is flipped against the first screen as 900 - (y +
    // height).
    EXPECT_EQ(passwordsWindowFrames(workspace), (std::vector<Rect> {{100, 250, 800, 600}, {1500, 849, 41, 41}}));

    // The result is empty when Passwords is not running, when there are no screens, or when there
    // is no window list.
    FakeWorkspace notRunning = workspace;
    notRunning.passwordsPIDs.clear();
    EXPECT_TRUE(passwordsWindowFrames(notRunning).empty());

    FakeWorkspace noScreens = workspace;
    noScreens.screenList.clear();
    EXPECT_TRUE(passwordsWindowFrames(noScreens).empty());

    FakeWorkspace noList = workspace;
    noList.windows.reset();
    EXPECT_TRUE(passwordsWindowFrames(noList).empty());
}

namespace {

// Passwords frames are given in screen coordinates; expected is the alert's top-left corner.
struct PlacementCase {
    const char* name;
    std::vector<Rect> passwords; // screen coordinates
    Size alert;
    Point expected;
};

// One 1440 by 875 visible frame from y = 0; its top is 875, so the top row is at 851.
const PlacementCase placementCases[] = {
    {"no Passwords window", {}, {420, 200}, {24, 851}},
    {"800 wide, centred, no height to spare: default", {{320, 137.5, 800, 600}}, {420, 200}, {24, 851}},
    {"800 wide, centred, room below", {{320, 500, 800, 300}}, {420, 200}, {24, 476}},
    {"800 wide, centred, room above", {{320, 50, 800, 300}}, {420, 200}, {24, 851}},
    {"800 wide, equal room above and below: below", {{320, 287.5, 800, 300}}, {420, 200}, {24, 263.5}},
    {"at the left edge: to its right", {{0, 100, 600, 500}}, {420, 200}, {624, 851}},
    {"at the right edge: to its left", {{840, 100, 600, 500}}, {420, 200}, {396, 851}},
    {"equal room both sides: left", {{520, 100, 400, 500}}, {420, 200}, {76, 851}},
    {"exactly the width needed on the right", {{0, 100, 972, 500}}, {420, 200}, {996, 851}},
    {"one point short on both sides", {{0, 100, 973, 500}}, {420, 200}, {24, 851}},
    {"two windows: their union", {{0, 100, 300, 300}, {200, 400, 300, 300}}, {420, 200}, {524, 851}},
};

}

TEST(StepPlacement, FollowsTheWorkedExamples)
{
    for (const auto& c : placementCases) {
        SCOPED_TRACE(c.name);
        // The main display is the only screen, and the alert is 420 by 200 throughout.
        auto topLeft = stepAlertTopLeft(c.passwords, {mainDisplay()}, mainDisplay(), c.alert);
        ASSERT_TRUE(topLeft);
        EXPECT_DOUBLE_EQ(topLeft->x, c.expected.x);
        EXPECT_DOUBLE_EQ(topLeft->y, c.expected.y);
    }
}

TEST(StepPlacement, ChoosesTheScreenPasswordsIsOn)
{
    Screen left = mainDisplay();
    Screen right {{1440, 0, 1920, 1200}, {1440, 0, 1920, 1150}};
    Size alert {420, 200};

    // Passwords on the right screen: placed within that screen's visible frame.
    auto onRight = stepAlertTopLeft({{1440, 100, 600, 500}}, {left, right}, left, alert);
    ASSERT_TRUE(onRight);
    EXPECT_EQ(onRight->x, 1440 + 600 + 24);
    EXPECT_EQ(onRight->y, 1150 - 24);

    // Passwords off every screen: the main screen, else the first one.
    auto offScreen = stepAlertTopLeft({{5000, 5000, 600, 500}}, {left, right}, right, alert);
    ASSERT_TRUE(offScreen);
    EXPECT_EQ(offScreen->y, 1150 - 24) << "the main screen's visible frame";
    auto noMain = stepAlertTopLeft({}, {right, left}, std::nullopt, alert);
    ASSERT_TRUE(noMain);
    EXPECT_EQ(noMain->x, 1440 + 24);
    EXPECT_EQ(noMain->y, 1150 - 24);

    EXPECT_FALSE(stepAlertTopLeft({{0, 0, 600, 500}}, {}, std::nullopt, alert)) << "no screen: not moved";
}

namespace {

// run passes the fixture's password buffer, and the input stream supplies the Returns, so tests
// can check the zeroed buffer afterwards.
struct TerminalFixture : ::testing::Test {
    std::ostringstream out;
    std::istringstream input;
    FakePasteboard pasteboard;
    FakeToolRunner tools;
    TerminalHandoffServices services {out, input, pasteboard, tools};
    SecretBytes password = SecretBytes::copyOf(key43);

    void run() { terminalPasswordsHandoff(services, password, "Backup", uuid); }
};

// Each step prints its COPIED line, its instruction and a prompt; the last prompt asks for the
// entry to be saved.
const std::string terminalTranscript =
    "MANUAL RECOVERY SAVE READY\n"
    "STEP 1/5 — Title COPIED\n"
    "In Passwords, click the + button to start a new entry, then paste into Title.\n"
    "Press Return here after pasting it to copy the next field.\n"
    "STEP 2/5 — User Name COPIED\n"
    "Paste into User Name.\n"
    "Press Return here after pasting it to copy the next field.\n"
    "STEP 3/5 — Password COPIED\n"
    "Paste into Password. The password is never printed.\n"
    "Press Return here after pasting it to copy the next field.\n"
    "STEP 4/5 — Website COPIED\n"
    "Paste into Website.\n"
    "Press Return here after pasting it to copy the next field.\n"
    "STEP 5/5 — Notes COPIED\n"
    "Paste into Notes and save the entry.\n"
    "Press Return here after saving the entry to clear the clipboard.\n"
    "CLIPBOARD CLEARED\n";

}

TEST_F(TerminalFixture, PrintsEachStepAndClearsTheClipboardAtTheEnd)
{
    // Five lines in all: any text on a line is ignored, and only the line end counts.
    input.str("\n\ntyped text is ignored\n\n\n");
    run();
    EXPECT_EQ(out.str(), terminalTranscript);
    EXPECT_FALSE(pasteboard.contents);
    EXPECT_EQ(pasteboard.history,
              (std::vector<std::string> {"clear", "set " + windowValues[0], "clear", "set " + windowValues[1], "clear",
                                         "set " + key43, "clear", "set " + website, "clear",
                                         "set Manual APFS recovery password for Backup (" + uuid + ")", "clear"}));
    EXPECT_EQ(tools.commands(), (std::vector<std::vector<std::string>> {{"/usr/bin/open", "-a", "Passwords"}}));
    EXPECT_EQ(password.size(), key43.size());
    // The caller's buffer keeps its length, but every byte is zero.
    EXPECT_TRUE(allZero(password));
}

TEST_F(TerminalFixture, ALastLineWithoutALineFeedStillCountsAsReturn)
{
    // The fifth line has no line feed, and end of input after it still counts as Return.
    input.str("\n\nnot-the-password\n\nsaved");
    run();
    EXPECT_EQ(out.str(), terminalTranscript);
    EXPECT_FALSE(pasteboard.contents);
}

TEST_F(TerminalFixture, ZeroesTheCallersBufferRightAfterThePasswordStep)
{
    input.str("\n\n\n\n\n");
    std::vector<bool> zeroWhenPlacing;
    pasteboard.onSet = [&] { zeroWhenPlacing.push_back(allZero(password)); };
    run();
    // onSet samples the buffer at each of the five placements. The buffer is intact for title,
    // user name and password, and zeroed by the time the website is placed.
    EXPECT_EQ(zeroWhenPlacing, (std::vector<bool> {false, false, false, true, true}));
}

TEST_F(TerminalFixture, EndOfInputCancelsWithAnEmptyClipboardAndAZeroedBuffer)
{
    for (int returns = 0; returns < 5; ++returns) {
        SCOPED_TRACE(returns);
        out.str("");
        // Resets the end-of-input state left by the previous round before new text is given.
        input.clear();
        input.str(std::string(static_cast<std::size_t>(returns), '\n'));
        pasteboard = FakePasteboard {};
        password = SecretBytes::copyOf(key43);
        // With 0 to 4 Returns, input ends during step returns + 1. The run then throws, clears the
        // clipboard, zeroes the buffer and never prints the cleared line.
        EXPECT_EQ(messageOf([&] { run(); }), "manual recovery save was cancelled");
        EXPECT_FALSE(pasteboard.contents);
        EXPECT_EQ(password.size(), key43.size());
        EXPECT_TRUE(allZero(password));
        EXPECT_EQ(out.str().find("CLIPBOARD CLEARED"), std::string::npos);
        EXPECT_NE(out.str().find("STEP " + std::to_string(returns + 1) + "/5"), std::string::npos);
    }
}

TEST_F(TerminalFixture, AFieldThatCannotBePlacedFailsWithItsName)
{
    input.str("\n\n\n\n\n");
    // The second placement is refused. The buffer is zeroed even though the password step was
    // never reached, and the STEP 2/5 line never prints.
    pasteboard.refuseSetNumber = 2;
    EXPECT_EQ(messageOf([&] { run(); }), "could not place the user name on the clipboard");
    EXPECT_FALSE(pasteboard.contents);
    EXPECT_TRUE(allZero(password));
    EXPECT_EQ(out.str().find("STEP 2/5"), std::string::npos);

    out.str("");
    input.clear();
    input.str("\n\n\n\n\n");
    pasteboard = FakePasteboard {};
    pasteboard.refuseSetNumber = 1;
    password = SecretBytes::copyOf(key43);
    EXPECT_EQ(messageOf([&] { run(); }), "could not place the title on the clipboard");
}

TEST_F(TerminalFixture, ClaimsAClearedClipboardOnlyOnceItIsCleared)
{
    input.str("\n\n\n\n\n");
    // Five clears come before the placements, so the sixth is the final one.
    pasteboard.failClearNumber = 6; // the clear after the last Return
    EXPECT_EQ(messageOf([&] { run(); }), "Input/output error");
    EXPECT_EQ(out.str().find("CLIPBOARD CLEARED"), std::string::npos);
    EXPECT_TRUE(allZero(password));
}

TEST_F(TerminalFixture, GoesOnWhenPasswordsCannotBeOpened)
{
    // A missing open tool does not stop the terminal flow, and the transcript stays the same.
    tools.missing.insert("/usr/bin/open");
    input.str("\n\n\n\n\n");
    run();
    EXPECT_EQ(out.str(), terminalTranscript);
}
