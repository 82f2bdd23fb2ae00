/*
 * Turns the command table into usage text and a command line into an Invocation, resolving path
 * arguments against the working directory.
 */
#include "app/command_line.h"

#include "common/path_text.h"

#include <algorithm>
#include <vector>

namespace ferrolatch {

namespace {

// For restore-drive this writes "  ferrolatch-proof restore-drive MANIFEST SOURCE_DIR
// SHA256_RECEIPT".
void addUsageLine(std::string& text, const Command& command)
{
    text += "  ferrolatch-proof ";
    text += command.word;
    for (const Parameter& argument : command.arguments) {
        text += ' ';
        text += argument.name;
    }
    text += '\n';
}

// Lists command, then (recursively) the commands that ask to follow it.
void addUsageLines(std::string& text, std::span<const Command> table, const Command& command)
{
    addUsageLine(text, command);
    for (const Command& follower : table)
        if (follower.usageAfter == command.word)
            addUsageLines(text, table, follower);
}

}

std::string usageText(std::span<const Command> table)
{
    auto inTable = [&](std::string_view word) {
        return std::any_of(table.begin(), table.end(), [&](const Command& command) { return command.word == word; });
    };
    std::string text = "usage:\n";
    // Top-level entries keep table order, and each is followed by the commands naming it in
    // usageAfter, so native-passwords-recovery prints right after native-copy-recovery.
    for (const Command& command : table)
        if (!inTable(command.usageAfter)) // a follower of nothing keeps its place rather than vanish
            addUsageLines(text, table, command);
    return text;
}

std::string usageText()
{
    return usageText(commandTable());
}

std::string normalizedAbsolutePath(std::string_view path, std::string_view workingDirectory)
{
    std::string joined;
    // An empty or relative path is joined to the working directory before lexical normalization,
    // so "a/../b" under "/w" gives "/w/b".
    if (path.empty() || path.front() != '/') {
        joined = workingDirectory;
        joined += '/';
    }
    joined += path;
    return lexicallyNormalizedPath(joined);
}

Invocation parseCommandLine(std::span<const std::string> words, std::string_view workingDirectory)
{
    // Only the program's own word means the agent. No words at all, an unknown command word or a
    // wrong argument count each give back the default Invocation.
    if (words.size() == 1)
        return {Invocation::Kind::Agent, nullptr, {}, {}};
    if (words.size() < 2)
        return {};

    for (const Command& command : commandTable()) {
        if (command.word != words[1])
            continue;
        if (words.size() != command.arguments.size() + 2)
            return {};
        Invocation invocation {Invocation::Kind::Command, &command, {}, {}};
        for (std::size_t index = 0; index < command.arguments.size(); ++index) {
            const Parameter& parameter = command.arguments[index];
            ArgumentKind kind = parameter.kind;
            const std::string& word = words[index + 2];
            // Without a working directory a relative path cannot be resolved. Only the first such
            // error is kept, the argument is still recorded, and the handler is refused later,
            // when the invocation runs.
            if (kind != ArgumentKind::Text && workingDirectory.empty() && !word.starts_with('/')
                && invocation.argumentError.empty())
                invocation.argumentError = "cannot resolve the relative path " + word
                    + " because the current directory cannot be determined";
            invocation.arguments.push_back(
                {kind == ArgumentKind::Text ? word : normalizedAbsolutePath(word, workingDirectory), kind, parameter.name});
        }
        return invocation;
    }
    return {};
}

}
