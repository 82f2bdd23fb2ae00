#include "platform/posix/terminal_progress.h"

#include <string>
#include <unistd.h>

namespace ferrolatch {

namespace {

// Writes what the terminal takes; a line that does not get through is of no consequence.
void writeToTerminal(const std::string& text)
{
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, at, left);
        if (written <= 0)
            return;
        at += written;
        left -= static_cast<std::size_t>(written);
    }
}

}

TerminalProgress::TerminalProgress() : m_terminal(::isatty(STDERR_FILENO) == 1) {}

void TerminalProgress::show(std::string_view line)
{
    if (!m_terminal)
        return;
    // Back to the line's start, the new text, and the rest of the old one erased.
    writeToTerminal("\r" + std::string(line) + "\x1b[K");
    m_shown = true;
}

void TerminalProgress::clear()
{
    if (!m_terminal || !m_shown)
        return;
    writeToTerminal("\r\x1b[K");
    m_shown = false;
}

}
