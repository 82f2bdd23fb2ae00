/*
 * Tests addSharedRecoveryCredential, which sends one domain, account and password request to a
 * shared-web-credential service, then runs a HeadlessMainLoop until the answer comes back or
 * ceremonyTimeout passes. The fixture drives a ManualClock so waits cost no real time, and
 * FakeKeychain schedules its answer on the same loop. failure() turns a thrown ProofError into its
 * message, or an empty string on success. The cases cover acceptance, rejections, timeout, answers
 * from another thread or given synchronously, and passwords refused before anything is sent.
 */
#include "recovery/shared_recovery_credential.h"

#include "common/constants.h"
#include "common/errors.h"
#include "platform/headless/headless_main_loop.h"
#include "platform/unavailable_services.h"
#include "tests/support/keychain_fakes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ferrolatch;
using ferrolatch::testing::FakeKeychain;

namespace {

const std::string account = "Ferrolatch Backup 6A0D3C2E-1F4B-4E8A-9C7D-5B3A2F1E0D9C";
const std::string password = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg";

struct SharedCredential : ::testing::Test {
    ManualClock clock;
    // Waiting on this loop moves the manual clock forward, which lets the tests measure how long
    // the call waited.
    HeadlessMainLoop loop {clock};
    FakeKeychain service; // only its shared-web-credential service is used

    // The service answers a little later, on the main loop.
    void answerAfter(double seconds, OSStatus status, std::optional<std::string> description)
    {
        service.answerSharingAfter(loop, seconds, status, std::move(description));
    }

    // Returns the thrown message, or an empty string when the call returned normally.
    std::string failure(const std::string& secret = password)
    {
        try {
            addSharedRecoveryCredential(loop, service, SecretBytes::copyOf(secret), account);
        } catch (const ProofError& error) {
            return error.what();
        }
        return "";
    }
};

}

TEST_F(SharedCredential, AcceptedCredentialReturnsOnceTheAnswerArrives)
{
    answerAfter(12.3, errSecSuccess, std::nullopt);
    double start = clock.now();
    EXPECT_EQ(failure(), "");
    ASSERT_EQ(service.requests.size(), 1u);
    EXPECT_EQ(service.requests[0].domain, std::string(recoveryCredentialDomain));
    EXPECT_EQ(service.requests[0].account, account);
    EXPECT_EQ(service.requests[0].password, password);
    // Waited in slices: returned within one slice of the answer.
    EXPECT_GE(clock.now() - start, 12.3 - 1e-9);
    EXPECT_LT(clock.now() - start, 12.3 + 0.1 + 1e-9);
}

TEST_F(SharedCredential, AnAnswerFromAnotherThreadReachesTheWaiterOnTheMainLoop)
{
    // The fake answers on a separate thread. A real clock and loop are used so the call truly
    // blocks until that answer reaches the loop, and the thread is joined only after the call
    // returns.
    std::thread answering;
    service.onShare = [&](FakeKeychain::Request& request) {
        answering = std::thread([completion = request.completion] { completion(errSecSuccess, std::nullopt); });
    };
    SystemClock realClock;
    HeadlessMainLoop realLoop(realClock);
    EXPECT_NO_THROW(addSharedRecoveryCredential(realLoop, service, SecretBytes::copyOf(password), account));
    answering.join();
}

TEST_F(SharedCredential, RejectionsCarryTheServiceDescriptionOrTheCode)
{
    struct Case {
        OSStatus status;
        std::optional<std::string> description;
        std::string message;
    };
    // The service's description is used when it is present and non-empty; a missing or empty one
    // falls back to the numeric code.
    const Case cases[] = {
        {-128, "The operation couldn’t be completed. (OSStatus error -128.)",
         "Passwords rejected the shared recovery credential: The operation couldn’t be completed. (OSStatus error "
         "-128.)"},
        {-25293, std::nullopt, "Passwords rejected the shared recovery credential: CFError code -25293"},
        {1, std::string(), "Passwords rejected the shared recovery credential: CFError code 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        answerAfter(0.5, c.status, c.description);
        EXPECT_EQ(failure(), c.message);
    }
}

TEST_F(SharedCredential, NoAnswerWithinThreeHundredSecondsTimesOutAndALateAnswerIsHarmless)
{
    double start = clock.now();
    EXPECT_EQ(failure(), "Passwords shared-credential request timed out");
    // The timeout is measured on the manual clock and may overshoot by less than 0.2 seconds.
    EXPECT_GE(clock.now() - start, ceremonyTimeout);
    EXPECT_LT(clock.now() - start, ceremonyTimeout + 0.2);

    // The late answer finds the answer the waiter left (AddressSanitizer and
    // its leak check watch it) and nothing else happens.
    ASSERT_EQ(service.requests.size(), 1u);
    bool ran = false;
    // The answer arrives after the waiter gave up and must cause no crash or leak. Posting a task
    // and running until it ran lets any work the late answer queued run first.
    service.requests[0].completion(errSecSuccess, std::nullopt);
    loop.post([&] { ran = true; });
    loop.runUntil([&] { return ran; });
}

TEST_F(SharedCredential, AnAnswerJustBeforeTheDeadlineStillCounts)
{
    // 0.05 seconds before the deadline lies within the last wait slice, so it must be reported as
    // the rejection, not as a timeout.
    answerAfter(ceremonyTimeout - 0.05, -128, std::nullopt);
    EXPECT_EQ(failure(), "Passwords rejected the shared recovery credential: CFError code -128");
}

TEST_F(SharedCredential, PasswordsTheServiceCannotCarryAreRefusedBeforeAnythingIsSent)
{
    // An invalid two-byte sequence and an embedded NUL each get their own message, and neither
    // request reaches the service.
    EXPECT_EQ(failure(std::string("\xC3\x28", 2)), "recovery password was not valid UTF-8");
    EXPECT_EQ(failure(std::string("abc\0def", 7)), "recovery password contains a NUL character");
    EXPECT_TRUE(service.requests.empty());
}

TEST_F(SharedCredential, AKeychainThatRefusesTheRequestIsReportedAsTheRejection)
{
    EXPECT_THROW(
        {
            try {
                // The unavailable keychain refuses at once. Its reason is wrapped in the same
                // rejection prefix, and the catch rethrows so EXPECT_THROW still sees the
                // ProofError.
                addSharedRecoveryCredential(loop, unavailable::keychain(), SecretBytes::copyOf(password), account);
            } catch (const ProofError& error) {
                EXPECT_EQ(std::string(error.what()),
                          "Passwords rejected the shared recovery credential: this platform was built without a "
                          "keychain");
                throw;
            }
        },
        ProofError);
}

TEST_F(SharedCredential, AnAnswerGivenInsideTheRequestStillArrivesThroughTheMainLoop)
{
    bool answeredInside = false;
    // The fake answers from inside the share call itself, yet the result must still be delivered
    // through the loop, after tasks that were already queued.
    service.onShare = [&](FakeKeychain::Request& request) {
        request.completion(-5, "synchronous");
        answeredInside = true;
    };
    std::vector<std::string> order;
    // A task queued before the request runs before the answer is taken.
    loop.post([&] { order.push_back("earlier task"); });
    EXPECT_EQ(failure(), "Passwords rejected the shared recovery credential: synchronous");
    EXPECT_TRUE(answeredInside);
    EXPECT_EQ(order, (std::vector<std::string> {"earlier task"}));
}
