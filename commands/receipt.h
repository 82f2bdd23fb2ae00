#pragma once

#include "common/utf8.h"
#include "platform/files.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ferrolatch {

// A SHA-256 receipt: one line per file, "<64 hex digits> *./<path>", the path
// relative to the receipt's root.
struct ReceiptTotals {
    std::int64_t entries = 0;
    std::int64_t bytes = 0; // the sum of the listed files' sizes
    bool operator==(const ReceiptTotals&) const = default;
};

struct ReceiptLine {
    std::string digest; // 64 lower-case hex digits
    std::string path;   // as written, after "./"
};

// No path a file system can open is this long; a longer line is malformed.
inline constexpr std::size_t receiptLineBound = 64 * 1024;

// The receipt's lines in order, read in pieces so that memory stays small
// whatever the file holds: split at line feeds, empty lines dropped. A
// carriage return and line feed pair counts as one character, as text does on
// a Mac, so it does not end a line. Every byte read is checked to be UTF-8
// (the platform's error otherwise), and a line past the bound is given as too
// long, without its text.
class ReceiptLineReader {
public:
    explicit ReceiptLineReader(FileReader& reader);

    struct Line {
        std::string_view text; // valid until the next call
        bool tooLong = false;
    };
    std::optional<Line> next();

private:
    bool fill();

    FileReader& m_reader;
    std::unique_ptr<std::uint8_t[]> m_chunk;
    std::size_t m_at = 0;
    std::size_t m_end = 0;
    bool m_ended = false;
    bool m_carriageReturnBefore = false;
    std::string m_line;
    bool m_tooLong = false;
    UTF8Validator m_utf8;
};

// One line, numbered from 1: the malformed-line or unsafe-path refusal, or the entry.
ReceiptLine parseReceiptLine(std::string_view line, std::size_t number);

// The entry's path as names below the root, "." and empty names dropped and
// ".." taking back the name before it; nothing when the path leaves the root
// at any step (even to come back) or names the root itself.
std::optional<std::string> pathInsideRoot(std::string_view path);

// Streams files through SHA-256 in 1 MiB reads into one buffer kept for every
// file it hashes.
class FileHasher {
public:
    static constexpr std::size_t readSize = 1 << 20;

    FileHasher();
    ~FileHasher();
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    // 64 lower-case hex digits of what the reader gives. knownSize, the size
    // the file had when it was opened, spares the read that would only find
    // its end. Stops early, giving nothing, once stop is set. Read errors are
    // the platform's.
    std::optional<std::string> hexDigest(FileReader& reader, std::optional<std::uint64_t> knownSize = std::nullopt,
                                         const std::atomic<bool>* stop = nullptr);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
    std::unique_ptr<std::uint8_t[]> m_buffer;
};

// 64 lower-case hex digits. Open and read errors are the platform's.
std::string sha256OfFile(Files& files, const std::string& path);

// How far a verification has come, in the receipt's order.
struct ReceiptProgress {
    ReceiptTotals verified;
    std::int64_t entries = 0; // in the whole receipt
};
using ReceiptProgressReport = std::function<void(const ReceiptProgress&)>;

// Checks every entry under root, in order, and returns the totals; fails at
// the first entry that does not verify, with the failure of the first line
// in the receipt's order. The receipt is read twice, line by line: once to
// prove it is UTF-8 text with entries, before any file is opened, and once to
// check them. root must be a folder itself, not a link to one; an entry must
// be a regular file reached through plain folders inside it, since a link
// anywhere on its way would let it name a file elsewhere. Files are hashed on
// several cores where the file system allows it.
ReceiptTotals verifyReceipt(Files& files, const std::string& receiptPath, const std::string& root,
                            const ReceiptProgressReport& progress = {});

}
