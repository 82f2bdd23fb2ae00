/*
 * Tests runSecretClipboardFlow wrapped around the terminal password handoff. The flow calls begin
 * on an Interruption, runs the handoff that copies fields to the pasteboard step by step, and must
 * leave the clipboard empty before end is called, whether the handoff finishes, throws, or a
 * signal was noted. FakeInterruption records the calls and snapshots the pasteboard at end, and
 * ClosingBuffer imitates an output pipe that closes partway through. Each test feeds one newline
 * per Return the handoff waits for.
 */
#include "recovery/secret_clipboard.h"

#include "recovery/passwords_handoff.h"
#include "tests/support/fakes.h"
#include "tests/support/recovery_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>

using namespace ferrolatch;
using namespace ferrolatch::recovery_testing;
using ferrolatch::testing::FakeToolRunner;

namespace {

const std::string password43 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg";

// Records the calls; end() with a noted signal stands for the process ending,
// so it reports what the clipboard held at that moment instead of returning.
class FakeInterruption final : public Interruption {
public:
    struct Ended {
        int signal;
    };
    FakePasteboard& pasteboard;
    std::optional<int> signal;
    std::vector<std::string> calls;
    // Holds an empty string when the pasteboard had nothing, so an empty snapshot means cleared or
    // never set.
    std::optional<std::string> clipboardAtEnd;

    explicit FakeInterruption(FakePasteboard& board) : pasteboard(board) {}
    void begin() override { calls.push_back("begin"); }
    // A test sets signal to make the flow see a signal as already noted.
    std::optional<int> noted() const override { return signal; }
    void end() override
    {
        calls.push_back("end");
        clipboardAtEnd = pasteboard.contents.value_or("");
    }
};

// Output that stops being accepted after a number of bytes, as a pipe does
// once its reader is gone.
class ClosingBuffer final : public std::streambuf {
public:
    explicit ClosingBuffer(std::size_t accepted) : m_left(accepted) {}

protected:
    // With no put area set, every character comes through here. Once the budget is spent it
    // returns eof, which makes the ostream set badbit, as a write to a closed pipe would.
    int_type overflow(int_type c) override
    {
        if (m_left == 0 || traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::eof();
        --m_left;
        return c;
    }

private:
    std::size_t m_left;
};

struct GuardedHandoff : ::testing::Test {
    FakePasteboard pasteboard;
    FakeToolRunner tools;
    FakeInterruption interruption {pasteboard};
    std::istringstream input;
    SecretBytes password = SecretBytes::copyOf(password43);

    void run(std::ostream& out)
    {
        TerminalHandoffServices services {out, input, pasteboard, tools};
        // The handoff runs inside the flow, so begin, the clearing and end bracket every
        // pasteboard write it makes.
        runSecretClipboardFlow(interruption, pasteboard, out,
                               [&] { terminalPasswordsHandoff(services, password, "Backup", "UUID"); });
    }
};

}

TEST_F(GuardedHandoff, ASignalAtThePasswordStepClearsTheClipboardBeforeTheProcessEnds)
{
    // The adapter notes the signal and ends the wait for Return as if input closed.
    input.str("\n\n");
    // The signal is raised at the moment the password itself lands on the pasteboard, so the flow
    // must give up the wait and clear before end takes its snapshot.
    pasteboard.onSet = [&] {
        if (pasteboard.contents == password43)
            interruption.signal = SIGTERM;
    };
    std::ostringstream out;
    // Ending early because of a signal reaches the caller as a ProofError.
    EXPECT_THROW(run(out), ProofError);
    EXPECT_EQ(interruption.calls, (std::vector<std::string> {"begin", "end"}));
    EXPECT_EQ(interruption.clipboardAtEnd, "") << "the password was still on the clipboard";
}

TEST_F(GuardedHandoff, ASignalNotedWhileTheFlowEndsNormallyStillClearsFirst)
{
    input.str("\n\n\n\n\n");
    // The signal is noted from the start, yet all five steps still run; the clear must still be
    // the last pasteboard action.
    interruption.signal = SIGINT;
    std::ostringstream out;
    run(out);
    EXPECT_EQ(interruption.clipboardAtEnd, "");
    EXPECT_EQ(pasteboard.history.back(), "clear");
}

TEST_F(GuardedHandoff, AStepThatCannotBeWrittenFailsAndClearsTheClipboard)
{
    input.str("\n\n\n\n\n");
    // The first two steps get through (head -n 7), the Password step does not.
    std::string firstSevenLines = "MANUAL RECOVERY SAVE READY\n"
                                  "STEP 1/5 \u2014 Title COPIED\n"
                                  "In Passwords, click the + button to start a new entry, then paste into Title.\n"
                                  "Press Return here after pasting it to copy the next field.\n"
                                  "STEP 2/5 \u2014 User Name COPIED\n"
                                  "Paste into User Name.\n"
                                  "Press Return here after pasting it to copy the next field.\n";
    // Accepts exactly the bytes of the first two steps, so the first write of the password step is
    // the first to fail.
    ClosingBuffer closing(firstSevenLines.size());
    std::ostream out(&closing);
    try {
        run(out);
        ADD_FAILURE() << "a step nobody could see passed";
    } catch (const ProofError& error) {
        EXPECT_STREQ(error.what(), "could not write to standard output");
    }
    // Even after the write failure the password was set exactly once and then cleared, and the
    // SecretBytes buffer was overwritten with zeros.
    EXPECT_FALSE(pasteboard.contents);
    EXPECT_EQ(std::count(pasteboard.history.begin(), pasteboard.history.end(), "set " + password43), 1);
    EXPECT_EQ(interruption.calls, (std::vector<std::string> {"begin", "end"}));
    EXPECT_TRUE(std::all_of(password.bytes().begin(), password.bytes().end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(out.exceptions(), std::ios::goodbit) << "the stream is handed back as it was";
}

TEST_F(GuardedHandoff, WithoutASignalTheFlowRunsAsBefore)
{
    input.str("\n\n\n\n\n");
    std::ostringstream out;
    run(out);
    // A normal run ends by printing the cleared banner and leaving the pasteboard empty.
    EXPECT_TRUE(out.str().ends_with("CLIPBOARD CLEARED\n"));
    EXPECT_FALSE(pasteboard.contents);
    EXPECT_EQ(interruption.calls, (std::vector<std::string> {"begin", "end"}));
}
