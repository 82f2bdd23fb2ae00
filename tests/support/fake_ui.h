#pragma once

#include "common/errors.h"
#include "common/secret_bytes.h"
#include "platform/ui.h"
#include "tests/support/fakes.h"

#include <gtest/gtest.h>

#include <concepts>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ferrolatch::testing {

// What an alert looked like when it ran, without keeping the alert itself.
struct ShownAlert {
    AlertStyle style = AlertStyle::Warning;
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
    bool excludedFromCapture = false;
    std::optional<Point> topLeft;
    std::string accessoryKind; // "", "label", "secure", "popup"
    std::string labelText;     // a test may look at what a real user would see
    Font labelFont;
    Size accessorySize;
    int maximumNumberOfLines = -1;
    bool firstResponder = false;
    std::optional<PopUpButton> popUp; // as it was when the alert came up
};

// Answers alerts from a queue: a button index (0 is the first button), or
// dismissal, optionally typing into the secure field or editing the accessory
// as a user would. Records every call.
class FakeUi final : public Ui {
public:
    // What the user does while the alert is up: anything, or an edit of the alert's accessory.
    struct WhileShown {
        WhileShown() = default;
        template <typename Action>
            requires std::invocable<Action&, Alert&>
        WhileShown(Action action) : run(std::move(action))
        {
        }
        template <typename Action>
            requires(std::invocable<Action&> && !std::invocable<Action&, Alert&>)
        WhileShown(Action action) : run([action = std::move(action)](Alert&) mutable { action(); })
        {
        }
        explicit operator bool() const { return static_cast<bool>(run); }
        std::function<void(Alert&)> run;
    };
    struct Answer {
        std::string expect;                // a prefix of the message text (all of it with wholeMessages)
        std::optional<std::size_t> button; // absent: dismiss
        std::optional<std::string> typed;  // into the secure field
        WhileShown whileShown;
    };
    // An answer by the response code runModal returns.
    static Answer responding(std::string expect, long response, std::function<void(Alert&)> edit = {})
    {
        Answer answer {std::move(expect), std::nullopt, std::nullopt, {}};
        if (edit)
            answer.whileShown = WhileShown(std::move(edit));
        if (response != alertAbortedResponse)
            answer.button = static_cast<std::size_t>(response - alertFirstButtonReturn);
        return answer;
    }

    std::deque<Answer> answers;
    std::optional<long> everyAlert;      // answers every alert with this response instead
    bool wholeMessages = false;          // a message that is not the expected one fails the test
    bool keepsLastAlert = false;         // moves the alert into lastAlert: only for callers that read nothing back
    std::vector<ShownAlert> shown;
    std::optional<Alert> lastAlert;
    std::vector<std::string> events; // "prepare", "activate", "beep", "layout <message>", "run <message>"
    std::vector<std::string>* journal = nullptr; // also gets each event, in order with other fakes' events
    std::function<void()> onRun;                 // runs as each alert comes up, before it is answered
    Size size {420, 200};

    void prepareApplication() override { note("prepare"); }
    void activate() override { note("activate"); }
    void beep() override { note("beep"); }
    Size layoutSize(const Alert& alert) override
    {
        note("layout " + alert.messageText);
        return size;
    }
    long runModal(Alert& alert) override
    {
        note("run " + alert.messageText);
        shown.push_back(describe(alert));
        if (onRun)
            onRun();
        if (everyAlert) {
            if (keepsLastAlert)
                lastAlert = std::move(alert);
            return *everyAlert;
        }
        if (answers.empty())
            throw ProofError("no answer left for alert \"" + alert.messageText + "\"");
        Answer answer = std::move(answers.front());
        answers.pop_front();
        if (wholeMessages) {
            EXPECT_EQ(alert.messageText, answer.expect);
        } else if (!alert.messageText.starts_with(answer.expect)) {
            throw ProofError("expected \"" + answer.expect + "\" but \"" + alert.messageText + "\" ran");
        }
        if (answer.typed)
            std::get<SecureTextField>(*alert.accessory).text = SecretBytes::copyOf(*answer.typed);
        if (answer.whileShown)
            answer.whileShown.run(alert);
        if (keepsLastAlert)
            lastAlert = std::move(alert);
        return answer.button ? alertFirstButtonReturn + static_cast<long>(*answer.button) : alertAbortedResponse;
    }
    void abortModal() override {}
    std::unique_ptr<Window> createWindow(const WindowDescription&) override { return nullptr; }

private:
    void note(const std::string& event)
    {
        events.push_back(event);
        if (journal)
            journal->push_back(event);
    }
    static ShownAlert describe(const Alert& alert)
    {
        ShownAlert s;
        s.style = alert.style;
        s.message = alert.messageText;
        s.informative = alert.informativeText;
        for (const auto& button : alert.buttons)
            s.buttons.push_back(button.title);
        s.excludedFromCapture = alert.excludedFromCapture;
        s.topLeft = alert.topLeft;
        if (alert.accessory) {
            if (const auto* label = std::get_if<WrappingLabel>(&*alert.accessory)) {
                s.accessoryKind = "label";
                s.labelText = textOf(label->text);
                s.labelFont = label->font;
                s.accessorySize = label->size;
                s.maximumNumberOfLines = label->maximumNumberOfLines;
            } else if (const auto* secure = std::get_if<SecureTextField>(&*alert.accessory)) {
                s.accessoryKind = "secure";
                s.accessorySize = secure->size;
                s.firstResponder = secure->initialFirstResponder;
            } else if (const auto* popUp = std::get_if<PopUpButton>(&*alert.accessory)) {
                s.accessoryKind = "popup";
                s.popUp = *popUp;
            } else {
                s.accessoryKind = "other";
            }
        }
        return s;
    }
};

}
