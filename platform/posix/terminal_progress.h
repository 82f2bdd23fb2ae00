#pragma once

#include "platform/progress_display.h"

namespace ferrolatch {

// The progress line on standard error, drawn only when standard error is a
// terminal; elsewhere (a pipe, a file, a test) nothing is written at all.
class TerminalProgress final : public ProgressDisplay {
public:
    TerminalProgress();
    bool visible() const override { return m_terminal; }
    void show(std::string_view line) override;
    void clear() override;

private:
    bool m_terminal;
    bool m_shown = false;
};

}
