#pragma once

#include "commands/receipt.h"
#include "platform/main_loop.h"
#include "platform/progress_display.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrolatch {

// The figures of a restore's long steps on the progress line: files, bytes
// and the rate since the step began, at most ten times a second, and nothing
// measured when nobody watches.
class RestoreProgress {
public:
    RestoreProgress(ProgressDisplay& display, Clock& clock) : m_display(display), m_clock(clock) {}

    bool visible() const { return m_display.visible(); }
    // A step begins now: its rate is measured from here.
    void begin();
    // "Verifying the backup: 1,234 of 100,000 files, 1.2 GB, 85.3 MB/s"; with
    // the total bytes known, "… 1.2 GB of 4.5 GB …".
    void verifying(std::string_view what, const ReceiptProgress& progress, std::int64_t totalBytes = -1);
    // "Copying 100,000 files: 1.2 GB of 4.5 GB, 85.3 MB/s"
    void copying(std::int64_t files, std::int64_t copiedBytes, std::int64_t totalBytes);
    // The step is over: the line goes before ordinary output follows.
    void end();

private:
    void show(const std::string& line);
    std::string rate(std::int64_t bytes) const;

    ProgressDisplay& m_display;
    Clock& m_clock;
    double m_began = 0;
    double m_shown = -1;
};

// "12,345"
std::string groupedCount(std::int64_t count);
// As Finder counts: "999 bytes", "1.2 KB", "12.3 MB", "1.2 GB" (powers of 1000).
std::string byteCount(std::int64_t bytes);

}
