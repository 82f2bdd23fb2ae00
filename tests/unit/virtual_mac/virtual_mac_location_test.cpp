/*
 * Unit tests for how the virtual Mac sysroot path is resolved. normalizedSysroot collapses
 * repeated slashes and dot and dot-dot segments, and joins a relative path onto the working
 * directory. defaultSysroot uses an absolute XDG data directory, or else the home directory.
 * chooseSysroot prefers a named sysroot and otherwise uses the default.
 */
#include "platform/macsim/virtual_mac_location.h"

#include <gtest/gtest.h>

using namespace ferrolatch::virtual_mac;

TEST(VirtualMacLocation, EverySpellingOfASysrootNormalisesToOnePath)
{
    struct Case {
        const char* path;
        const char* workingDirectory;
        const char* expected;
    };
    // Dot-dot above the root stays at the root, so "/.." gives "/". A leading double slash
    // collapses to one.
    const Case cases[] = {
        {"/tmp/mac", "/w", "/tmp/mac"},
        {"/tmp/mac/", "/w", "/tmp/mac"},
        {"/tmp/mac//", "/w", "/tmp/mac"},
        {"/tmp/./mac/.", "/w", "/tmp/mac"},
        {"/tmp/x/../mac", "/w", "/tmp/mac"},
        {"//tmp/mac", "/w", "/tmp/mac"},
        {"mac", "/w", "/w/mac"},
        {"./mac/", "/w/", "/w/mac"},
        {"../mac", "/w/sub", "/w/mac"},
        {"/", "/w", "/"},
        {"/..", "/w", "/"},
        {"mac", "", ""}, // relative with no working directory: no guess
        {"", "/w", ""},
    };
    for (const Case& c : cases) {
        // Labels each failing expectation with the input pair that produced it.
        SCOPED_TRACE(std::string(c.path) + " from " + c.workingDirectory);
        EXPECT_EQ(normalizedSysroot(c.path, c.workingDirectory), c.expected);
    }
}

TEST(VirtualMacLocation, DefaultIsUnderTheUsersDataDirectory)
{
    // An absolute XDG data directory is used directly. Null, empty or relative values fall back to
    // home plus .local/share.
    EXPECT_EQ(defaultSysroot("/data", "/home/me"), "/data/ferrolatch/virtual-mac");
    EXPECT_EQ(defaultSysroot(nullptr, "/home/me"), "/home/me/.local/share/ferrolatch/virtual-mac");
    EXPECT_EQ(defaultSysroot("", "/home/me"), "/home/me/.local/share/ferrolatch/virtual-mac");
    EXPECT_EQ(defaultSysroot("relative", "/home/me"), "/home/me/.local/share/ferrolatch/virtual-mac");
    // With no absolute home either, the result is empty rather than a relative guess.
    EXPECT_EQ(defaultSysroot(nullptr, nullptr), "");
    EXPECT_EQ(defaultSysroot(nullptr, "relative"), "");
}

TEST(VirtualMacLocation, TheNamedSysrootWinsElseTheDefault)
{
    struct Case {
        const char* named;
        const char* xdgDataHome;
        const char* home;
        const char* expected;
        bool expectedNamed;
    };
    // A non-empty name wins and is flagged as named even when relative. An empty name counts as
    // unset.
    const Case cases[] = {
        {"/tmp/mac", "/data", "/home/me", "/tmp/mac", true},
        {"mac/", nullptr, nullptr, "mac/", true}, // as given: each process normalises it its own way
        {"", "/data", "/home/me", "/data/ferrolatch/virtual-mac", false},
        {nullptr, "", "/home/me", "/home/me/.local/share/ferrolatch/virtual-mac", false},
        {nullptr, nullptr, "", "", false},
        {nullptr, "relative", "relative", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named ? c.named : "(unset)");
        SysrootChoice choice = chooseSysroot(c.named, c.xdgDataHome, c.home);
        EXPECT_EQ(choice.path, c.expected);
        EXPECT_EQ(choice.named, c.expectedNamed);
    }
}
