#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolatch {

struct Platform;

enum class ArgumentKind { Text, File, Directory };

struct CommandArgument {
    std::string value; // the text, or the normalised absolute path
    ArgumentKind kind = ArgumentKind::Text;
    std::string_view name {}; // as the usage text gives it
};

// A command's arguments in the order given. Handlers read them by the names
// the usage text gives them, so a reordered table cannot swap two of them.
class CommandArguments {
public:
    CommandArguments() = default;
    CommandArguments(std::initializer_list<CommandArgument> arguments) : m_arguments(arguments) {}
    void push_back(CommandArgument argument) { m_arguments.push_back(std::move(argument)); }
    std::size_t size() const { return m_arguments.size(); }
    bool empty() const { return m_arguments.empty(); }
    const CommandArgument& at(std::size_t index) const { return m_arguments.at(index); }

    // The value given for the parameter of that name. A name the command
    // does not take is a fault of the program, never of the user's words.
    const std::string& operator[](std::string_view name) const
    {
        for (const CommandArgument& argument : m_arguments)
            if (argument.name == name)
                return argument.value;
        throw std::logic_error("no argument named " + std::string(name));
    }

private:
    std::vector<CommandArgument> m_arguments;
};

// A command's handler: prints its own result lines and returns, or throws.
using CommandHandler = void (*)(Platform&, const CommandArguments&);

}
