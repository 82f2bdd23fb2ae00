/*
 * Gives the recovery tests a Pasteboard double and brings the shared UI and workspace doubles into
 * their namespace. The pasteboard keeps its text in contents and logs each change in history. It
 * can be told to refuse sets, or to throw on one clear, from a chosen attempt.
 */
#pragma once

#include "common/errors.h"
#include "platform/pasteboard.h"
#include "tests/support/fake_ui.h"
#include "tests/support/fakes.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ferrolatch::recovery_testing {

using testing::FakeUi;
using testing::ShownAlert;
using testing::textOf;

// A pasteboard that remembers every change; it can refuse from a given set on.
class FakePasteboard final : public Pasteboard {
public:
    std::optional<std::string> contents;
    std::vector<std::string> history; // "clear", "set <text>"
    int refuseSetNumber = 0;          // 1: the first setString fails
    int failClearNumber = 0;          // 1: the first clearContents throws
    std::function<void()> onSet;      // runs after a successful set

    void clearContents() override
    {
        // Clears are counted only while failClearNumber is set. With 2, the second clear throws
        // before anything changes, and later clears succeed again because the count has passed it.
        if (failClearNumber && ++m_clears == failClearNumber)
            throw PlatformError(posixErrorDomain, 5, "Input/output error");
        contents.reset();
        history.push_back("clear");
    }
    bool setString(std::span<const std::uint8_t> utf8) override
    {
        ++m_sets;
        // Once reached, refusal sticks: with 2, the second and every later set is logged as
        // "refused" and leaves contents unchanged.
        if (refuseSetNumber && m_sets >= refuseSetNumber) {
            history.push_back("refused");
            return false;
        }
        contents = std::string(reinterpret_cast<const char*>(utf8.data()), utf8.size());
        history.push_back("set " + *contents);
        if (onSet)
            onSet();
        return true;
    }
    std::optional<SecretBytes> readString() override
    {
        return contents ? std::optional<SecretBytes>(SecretBytes::copyOf(*contents)) : std::nullopt;
    }

private:
    int m_sets = 0;
    int m_clears = 0;
};

using testing::FakeWorkspace;

}
