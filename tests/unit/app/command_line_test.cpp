/*
 * Tests command-line parsing. parseCommandLine takes the argument words, program name first, plus
 * a working directory, and returns an Invocation that is Agent, Usage or Command. File and
 * directory arguments become lexically normalised absolute paths, text passes through unchanged,
 * and handlers look arguments up by their usage names. The tests also cover how usage text orders
 * its commands and what happens when a relative path cannot be resolved because there is no
 * working directory.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

using namespace ferrolatch;

TEST(PathNormalisation, ResolvesAgainstTheWorkingDirectoryLexically)
{
    struct Case {
        const char* path;
        const char* workingDirectory;
        const char* expected;
    };
    // Resolution is purely lexical. For example, "../../../../m.json" from /Users/a climbs to /
    // after two steps; the remaining .. stay at /, giving /m.json. Empty and repeated slashes are
    // dropped, and an empty path yields the working directory.
    const Case cases[] = {
        {"x/../m.json", "/Users/a/work", "/Users/a/work/m.json"},
        {"/tmp/./d/../m.json", "/Users/a/work", "/tmp/m.json"},
        {"m.json", "/", "/m.json"},
        {"../../../../m.json", "/Users/a", "/m.json"},
        {"a//b/", "/w", "/w/a/b"},
        {".", "/w/x", "/w/x"},
        {"", "/w", "/w"},
        {"/", "/w", "/"},
        {"link/../f", "/w", "/w/f"}, // lexical: a symbolic link named link is not followed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(normalizedAbsolutePath(c.path, c.workingDirectory), c.expected);
    }
}

TEST(CommandLine, MatchesWordAndCountExactly)
{
    auto parse = [](std::vector<std::string> words) { return parseCommandLine(words, "/w"); };
    // The program name alone starts the agent, while no words at all is a usage error. The command
    // word is matched case-sensitively, and the argument count must match exactly: one too few or
    // one too many gives Usage.
    EXPECT_EQ(parse({"ferrolatch-proof"}).kind, Invocation::Kind::Agent);
    EXPECT_EQ(parse({}).kind, Invocation::Kind::Usage);
    EXPECT_EQ(parse({"p", "lock-drive"}).kind, Invocation::Kind::Usage);
    EXPECT_EQ(parse({"p", "Lock-drive", "m"}).kind, Invocation::Kind::Usage);
    EXPECT_EQ(parse({"p", "self-test", "x"}).kind, Invocation::Kind::Usage);

    Invocation selfTest = parse({"p", "self-test"});
    ASSERT_EQ(selfTest.kind, Invocation::Kind::Command);
    EXPECT_EQ(selfTest.command->word, "self-test");
    EXPECT_TRUE(selfTest.arguments.empty());
}

TEST(CommandLine, ConvertsPathArgumentsAndPassesTextUnchanged)
{
    // The arguments are WHOLE_DISK, CONFIRMATION_TOKEN, DATA_NAME and MANIFEST. The text argument
    // keeps its ".." untouched, while the manifest path is resolved against /Users/a.
    std::vector<std::string> words {"p", "init-drive", "disk4", "ERASE-disk4-x", "My ../Data", "sub/../m.json"};
    Invocation invocation = parseCommandLine(words, "/Users/a");
    ASSERT_EQ(invocation.kind, Invocation::Kind::Command);
    ASSERT_EQ(invocation.arguments.size(), 4u);
    EXPECT_EQ(invocation.arguments.at(0).value, "disk4");
    EXPECT_EQ(invocation.arguments.at(2).value, "My ../Data");
    EXPECT_EQ(invocation.arguments.at(3).value, "/Users/a/m.json");
    EXPECT_EQ(invocation.arguments.at(3).kind, ArgumentKind::File);

    // A directory argument loses its trailing slash and is tagged Directory, not File.
    std::vector<std::string> restore {"p", "restore-drive", "m.json", "backup/", "r.sha256"};
    Invocation restoreInvocation = parseCommandLine(restore, "/w");
    ASSERT_EQ(restoreInvocation.kind, Invocation::Kind::Command);
    EXPECT_EQ(restoreInvocation.arguments.at(1).value, "/w/backup");
    EXPECT_EQ(restoreInvocation.arguments.at(1).kind, ArgumentKind::Directory);
    EXPECT_EQ(restoreInvocation.arguments.at(2).kind, ArgumentKind::File);
}

TEST(CommandLine, HandlersReadArgumentsByTheirUsageNames)
{
    std::vector<std::string> words {"p", "init-drive", "disk4", "ERASE-disk4-x", "Data", "m.json"};
    Invocation invocation = parseCommandLine(words, "/w");
    ASSERT_EQ(invocation.kind, Invocation::Kind::Command);
    EXPECT_EQ(invocation.arguments["WHOLE_DISK"], "disk4");
    EXPECT_EQ(invocation.arguments["CONFIRMATION_TOKEN"], "ERASE-disk4-x");
    EXPECT_EQ(invocation.arguments["DATA_NAME"], "Data");
    EXPECT_EQ(invocation.arguments["MANIFEST"], "/w/m.json");
    // Asking for a name the command does not declare throws rather than returning an empty value.
    EXPECT_THROW(invocation.arguments["SOURCE_DIR"], std::logic_error);

    // Every command has a handler, and no two of its arguments share a name.
    for (const Command& command : commandTable()) {
        SCOPED_TRACE(command.word);
        EXPECT_NE(command.handler, nullptr);
        for (std::size_t a = 0; a < command.arguments.size(); ++a)
            for (std::size_t b = a + 1; b < command.arguments.size(); ++b)
                EXPECT_NE(command.arguments[a].name, command.arguments[b].name);
    }
}

TEST(CommandLine, UsageNamesTheArgumentsAndPlacesFollowersAfterTheirCommand)
{
    // The fifth field names the command an entry should follow in usage. third follows first, so
    // it is listed right after it. stray names an unknown command, so it keeps its own place at
    // the end.
    const Command table[] = {
        {"first", {{"IMAGE", ArgumentKind::File}, {"NAME", ArgumentKind::Text}}},
        {"second", {}},
        {"third", {}, Interface::None, nullptr, "first"},
        {"stray", {}, Interface::None, nullptr, "no-such-command"},
    };
    EXPECT_EQ(usageText(table), "usage:\n"
                                "  ferrolatch-proof first IMAGE NAME\n"
                                "  ferrolatch-proof third\n"
                                "  ferrolatch-proof second\n"
                                "  ferrolatch-proof stray\n");
}

TEST(CommandLine, RelativePathWithoutAWorkingDirectoryIsAnErrorNotAGuess)
{
    std::vector<std::string> relative {"p", "lock-drive", "m.json"};
    // The command is still recognised, but argumentError is set instead of guessing a base
    // directory for the relative path.
    Invocation invocation = parseCommandLine(relative, "");
    EXPECT_EQ(invocation.kind, Invocation::Kind::Command);
    EXPECT_EQ(invocation.argumentError,
              "cannot resolve the relative path m.json because the current directory cannot be determined");

    // An absolute path needs no working directory and is still normalised.
    std::vector<std::string> absolute {"p", "lock-drive", "/a/./m.json"};
    Invocation fine = parseCommandLine(absolute, "");
    EXPECT_TRUE(fine.argumentError.empty());
    EXPECT_EQ(fine.arguments.at(0).value, "/a/m.json");

    std::vector<std::string> text {"p", "inspect-drive", "disk4"};
    // A text-only command parses cleanly without a working directory.
    EXPECT_TRUE(parseCommandLine(text, "").argumentError.empty());
}
