/*
 * Formats and rate-limits the progress line shown during a restore's long steps. Counts are
 * grouped by thousands, sizes are given in powers of 1000, and a rate is measured from begin().
 * Each public method returns at once when the display is not visible, so nothing is timed then.
 * Otherwise verifying() and copying() build a line and pass it to show(), which drops any line
 * that comes within 0.1 s of the last one shown. end() clears the line.
 */
#include "commands/restore_progress.h"

#include <cstdio>

namespace ferrolatch {

namespace {

constexpr double shownAtMostEvery = 0.1; // seconds
constexpr double rateAfter = 0.5;        // seconds: a rate over less says little

}

// A comma goes before each digit that has a multiple of three digits from it to the end, but never
// before the first digit or just after a minus sign: -1234567 gives "-1,234,567".
std::string groupedCount(std::int64_t count)
{
    std::string digits = std::to_string(count);
    std::size_t first = count < 0 ? 1 : 0;
    std::string grouped;
    for (std::size_t at = 0; at < digits.size(); ++at) {
        if (at > first && (digits.size() - at) % 3 == 0)
            grouped += ',';
        grouped += digits[at];
    }
    return grouped;
}

std::string byteCount(std::int64_t bytes)
{
    if (bytes < 1000)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // Stepping up at 999.95 rather than 1000 avoids "1000.0 KB": 999,960 bytes is 999.96 KB, which
    // moves on to 0.99996 MB and prints "1.0 MB". Exabytes are the last unit.
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

void RestoreProgress::begin()
{
    if (!visible())
        return;
    m_began = m_clock.now();
    m_shown = -1;
}

// Bytes divided by the seconds since begin(): 50,000,000 bytes after 2 s gives ", 25.0 MB/s".
// Under half a second it adds nothing.
std::string RestoreProgress::rate(std::int64_t bytes) const
{
    double elapsed = m_clock.now() - m_began;
    if (elapsed < rateAfter)
        return "";
    return ", " + byteCount(static_cast<std::int64_t>(static_cast<double>(bytes) / elapsed)) + "/s";
}

void RestoreProgress::verifying(std::string_view what, const ReceiptProgress& progress, std::int64_t totalBytes)
{
    if (!visible())
        return;
    std::string line = std::string(what) + ": " + groupedCount(progress.verified.entries) + " of "
        + groupedCount(progress.entries) + " files, " + byteCount(progress.verified.bytes);
    if (totalBytes >= 0)
        line += " of " + byteCount(totalBytes);
    show(line + rate(progress.verified.bytes));
}

void RestoreProgress::copying(std::int64_t files, std::int64_t copiedBytes, std::int64_t totalBytes)
{
    if (!visible())
        return;
    show("Copying " + groupedCount(files) + " files: " + byteCount(copiedBytes) + " of " + byteCount(totalBytes)
         + rate(copiedBytes));
}

void RestoreProgress::show(const std::string& line)
{
    double now = m_clock.now();
    // A negative m_shown means no line has been shown since begin(), so the first line of a step
    // always appears.
    if (m_shown >= 0 && now - m_shown < shownAtMostEvery)
        return;
    m_shown = now;
    m_display.show(line);
}

void RestoreProgress::end()
{
    if (visible())
        m_display.clear();
}

}
