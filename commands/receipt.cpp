#include "commands/receipt.h"

#include "common/errors.h"
#include "common/hex.h"
#include "common/path_text.h"
#include "recovery/recovery_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrolatch {

namespace {

constexpr std::size_t digestLength = 64;
constexpr std::string_view separator = " *./";
constexpr std::size_t pathStart = digestLength + separator.size(); // 68 characters before the path
constexpr std::size_t receiptChunkSize = 256 * 1024;
// Entries checked ahead of the one whose verdict is due: enough to keep every
// core busy, few enough that a failure early in a receipt stops soon.
constexpr std::size_t entriesAhead = 64;

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[noreturn]] void malformed(std::size_t number)
{
    throw ProofError("malformed SHA-256 receipt line " + std::to_string(number));
}

[[noreturn]] void notUTF8()
{
    throw PlatformError("NSCocoaErrorDomain", 261, "the SHA-256 receipt is not valid UTF-8 text");
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

[[noreturn]] void hashFailed() { throw PlatformError("OpenSSL", 0, "SHA-256 computation failed"); }

// Whether a mark at the start of the path joins the "/" before it into one
// character, so that characters 65 to 68 are not " *./".
bool pathJoinsTheSeparator(std::string_view line)
{
    std::span<const std::uint8_t> bytes = bytesOf(line);
    if (bytes[pathStart] < 0x80)
        return false; // no ASCII character joins the one before it
    std::size_t end = pathStart;
    if (!decodeUTF8CodePoint(bytes, end))
        return true;
    std::optional<std::vector<std::size_t>> boundaries = graphemeBoundaries(bytes.subspan(pathStart - 1, end - pathStart + 1));
    return !boundaries || boundaries->size() < 3;
}

}

ReceiptLineReader::ReceiptLineReader(FileReader& reader)
    : m_reader(reader), m_chunk(std::make_unique_for_overwrite<std::uint8_t[]>(receiptChunkSize))
{
}

bool ReceiptLineReader::fill()
{
    if (m_ended)
        return false;
    m_at = 0;
    m_end = m_reader.read({m_chunk.get(), receiptChunkSize});
    if (m_end == 0) {
        m_ended = true;
        if (!m_utf8.finish())
            notUTF8();
        return false;
    }
    if (!m_utf8.feed({m_chunk.get(), m_end}))
        notUTF8();
    return true;
}

std::optional<ReceiptLineReader::Line> ReceiptLineReader::next()
{
    m_line.clear();
    m_tooLong = false;
    for (;;) {
        if (m_at == m_end && !fill()) {
            if (m_line.empty() && !m_tooLong)
                return std::nullopt;
            return Line {m_line, m_tooLong};
        }
        // The first line feed that ends a line: not one right after a carriage return.
        const std::uint8_t* chunk = m_chunk.get();
        std::size_t lineEnd = m_end;
        for (std::size_t from = m_at; from < m_end;) {
            const void* found = std::memchr(chunk + from, '\n', m_end - from);
            if (!found)
                break;
            std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - chunk);
            if (!(at == m_at ? m_carriageReturnBefore : chunk[at - 1] == '\r')) {
                lineEnd = at;
                break;
            }
            from = at + 1;
        }
        std::size_t count = lineEnd - m_at;
        if (!m_tooLong && m_line.size() + count > receiptLineBound) {
            m_tooLong = true;
            m_line.clear();
        }
        if (!m_tooLong)
            m_line.append(reinterpret_cast<const char*>(chunk + m_at), count);
        if (lineEnd == m_end) {
            m_carriageReturnBefore = count > 0 ? chunk[m_end - 1] == '\r' : m_carriageReturnBefore;
            m_at = m_end;
            continue;
        }
        m_at = lineEnd + 1;
        m_carriageReturnBefore = false;
        if (!m_line.empty() || m_tooLong)
            return Line {m_line, m_tooLong};
    }
}

ReceiptLine parseReceiptLine(std::string_view line, std::size_t number)
{
    // The digest and separator are ASCII, one byte per character; the path
    // must begin a character of its own.
    if (line.size() <= pathStart || !isValidUTF8(line))
        malformed(number);
    ReceiptLine entry;
    entry.digest.reserve(digestLength);
    for (char c : line.substr(0, digestLength))
        entry.digest += lowered(c);
    if (!std::all_of(entry.digest.begin(), entry.digest.end(), isLowerHex))
        malformed(number);
    if (line.substr(digestLength, separator.size()) != separator || pathJoinsTheSeparator(line))
        malformed(number);
    entry.path = std::string(line.substr(pathStart));
    if (entry.path.find('\0') != std::string::npos)
        throw ProofError("unsafe SHA-256 receipt path on line " + std::to_string(number));
    return entry;
}

std::optional<std::string> pathInsideRoot(std::string_view path)
{
    std::vector<std::string_view> names;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = std::min(path.find('/', start), path.size());
        std::string_view name = path.substr(start, slash - start);
        start = slash + 1;
        if (name.empty() || name == ".")
            continue;
        if (name != "..") {
            names.push_back(name);
            continue;
        }
        if (names.empty())
            return std::nullopt;
        names.pop_back();
    }
    if (names.empty())
        return std::nullopt;
    std::string inside(names.front());
    for (std::size_t index = 1; index < names.size(); ++index)
        (inside += '/') += names[index];
    return inside;
}

struct FileHasher::Context {
    EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    ~Context()
    {
        EVP_MD_CTX_free(digest);
        EVP_MD_free(algorithm);
    }
};

FileHasher::FileHasher()
    : m_context(std::make_unique<Context>()), m_buffer(std::make_unique_for_overwrite<std::uint8_t[]>(readSize))
{
    if (!m_context->algorithm || !m_context->digest)
        hashFailed();
}

FileHasher::~FileHasher() = default;

std::optional<std::string> FileHasher::hexDigest(FileReader& reader, std::optional<std::uint64_t> knownSize,
                                                 const std::atomic<bool>* stop)
{
    EVP_MD_CTX* digest = m_context->digest;
    if (EVP_DigestInit_ex2(digest, m_context->algorithm, nullptr) != 1)
        hashFailed();
    std::span<std::uint8_t> buffer(m_buffer.get(), readSize);
    std::uint64_t total = 0;
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed))
            return std::nullopt;
        std::size_t count = reader.read(buffer);
        if (count == 0)
            break;
        if (EVP_DigestUpdate(digest, buffer.data(), count) != 1)
            hashFailed();
        total += count;
        // A short read of a regular file is its end: no need to ask again.
        if (knownSize && count < buffer.size() && total == *knownSize)
            break;
    }
    std::uint8_t value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest, value, &length) != 1 || length != 32)
        hashFailed();
    return hexString({value, length});
}

std::string sha256OfFile(Files& files, const std::string& path)
{
    std::unique_ptr<FileReader> reader = files.openForReading(path);
    FileHasher hasher;
    return *hasher.hexDigest(*reader);
}

namespace {

// One entry of the receipt on its way through the check.
struct Entry {
    std::string written;  // the path as the receipt writes it
    std::string relative; // its names inside the root
    std::string digest;
    bool done = false;
    std::uint64_t size = 0;
    std::exception_ptr failure;
};

Entry entryOf(const ReceiptLineReader::Line& line, std::size_t number)
{
    if (line.tooLong)
        malformed(number);
    ReceiptLine parsed = parseReceiptLine(line.text, number);
    std::optional<std::string> inside = pathInsideRoot(parsed.path);
    if (!inside)
        throw ProofError("SHA-256 receipt escapes its root on line " + std::to_string(number));
    Entry entry;
    entry.written = std::move(parsed.path);
    entry.relative = std::move(*inside);
    entry.digest = std::move(parsed.digest);
    return entry;
}

// Checks entries as they come, on worker threads where the tree allows it,
// and gives their verdicts in the receipt's order: the first failure in that
// order is the one reported, however the work was shared.
class EntryChecker {
public:
    EntryChecker(FileTree& tree, const std::string& root, std::int64_t entries, const ReceiptProgressReport& progress)
        : m_tree(tree), m_prefix(root == "/" ? "/" : root + "/"), m_progress(progress)
    {
        m_report.entries = entries;
        unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        if (!tree.concurrent() || cores == 1)
            m_inline = std::make_unique<FileHasher>();
        else
            for (unsigned index = 0; index < cores; ++index)
                m_workers.emplace_back([this] { work(); });
    }

    ~EntryChecker()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_waiting.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
    }

    void add(Entry entry)
    {
        if (m_inline) {
            check(entry, *m_inline);
            account(entry);
            return;
        }
        bool someoneIdle;
        {
            std::lock_guard lock(m_mutex);
            m_window.push_back(std::move(entry));
            someoneIdle = m_idleWorkers > 0;
        }
        // Waking a thread costs a system call: only one that waits is woken.
        if (someoneIdle)
            m_waiting.notify_one();
        if (m_window.size() > entriesAhead)
            settleOldest();
    }

    // A line that cannot be checked fails the receipt, but only after every
    // entry before it has passed.
    [[noreturn]] void failAfterEarlierEntries(std::exception_ptr failure)
    {
        finish();
        std::rethrow_exception(failure);
    }

    ReceiptTotals finish()
    {
        while (!m_window.empty())
            settleOldest();
        return m_report.verified;
    }

private:
    void check(Entry& entry, FileHasher& hasher)
    {
        try {
            FileTree::Opened opened = m_tree.openFile(entry.relative);
            if (opened.found == FileTree::Found::Missing)
                throw PlatformError::fromErrno(ENOENT, "could not read attributes of " + m_prefix + entry.relative);
            if (opened.found != FileTree::Found::File)
                throw ProofError("receipt entry is not a regular file: " + entry.written);
            std::optional<std::string> digest = hasher.hexDigest(*opened.reader, opened.size, &m_stop);
            if (digest && *digest != entry.digest)
                throw ProofError("SHA-256 mismatch for " + entry.written);
            entry.size = opened.size;
        } catch (...) {
            entry.failure = std::current_exception();
        }
    }

    void account(const Entry& entry)
    {
        if (entry.failure)
            std::rethrow_exception(entry.failure);
        m_report.verified.bytes += static_cast<std::int64_t>(entry.size);
        ++m_report.verified.entries;
        if (m_progress)
            m_progress(m_report);
    }

    void work()
    {
        FileHasher hasher;
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_idleWorkers;
            m_waiting.wait(lock, [this] { return m_stop || m_claimed < m_settled + m_window.size(); });
            --m_idleWorkers;
            if (m_stop)
                return;
            // Entries stay where they are until settled, and only settled ones leave.
            Entry& entry = m_window[m_claimed++ - m_settled];
            lock.unlock();
            check(entry, hasher);
            lock.lock();
            entry.done = true;
            if (m_settling && &entry == &m_window.front())
                m_checked.notify_one();
        }
    }

    void settleOldest()
    {
        Entry oldest;
        {
            std::unique_lock lock(m_mutex);
            m_settling = true;
            m_checked.wait(lock, [this] { return m_window.front().done; });
            m_settling = false;
            oldest = std::move(m_window.front());
            m_window.pop_front();
            ++m_settled;
            if (oldest.failure)
                m_stop = true; // the others' work no longer counts
        }
        account(oldest);
    }

    FileTree& m_tree;
    std::string m_prefix;
    const ReceiptProgressReport& m_progress;
    ReceiptProgress m_report;
    std::unique_ptr<FileHasher> m_inline;

    std::mutex m_mutex;
    std::condition_variable m_waiting; // for workers: an entry to check, or the end
    std::condition_variable m_checked; // for the verdicts: the oldest entry done
    std::deque<Entry> m_window;        // added, not yet settled, in order
    std::size_t m_settled = 0;         // entries settled so far
    std::size_t m_claimed = 0;         // entries taken by a worker so far
    int m_idleWorkers = 0;             // waiting for an entry
    bool m_settling = false;           // waiting for the oldest entry's verdict
    std::atomic<bool> m_stop {false};
    std::vector<std::thread> m_workers;
};

std::int64_t countEntries(Files& files, const std::string& receiptPath)
{
    std::unique_ptr<FileReader> reader = files.openForReading(receiptPath);
    ReceiptLineReader lines(*reader);
    std::int64_t entries = 0;
    while (lines.next())
        ++entries;
    return entries;
}

}

ReceiptTotals verifyReceipt(Files& files, const std::string& receiptPath, const std::string& root,
                            const ReceiptProgressReport& progress)
{
    std::string base = lexicallyNormalizedPath(root);
    std::unique_ptr<FileTree> tree = files.openTree(base);
    if (!tree)
        throw ProofError("receipt root is not a directory: " + base);

    // Not UTF-8 or nothing in it: refused before any file is opened.
    std::int64_t entries = countEntries(files, receiptPath);
    if (entries == 0)
        throw ProofError("SHA-256 receipt is empty");

    EntryChecker checker(*tree, base, entries, progress);
    std::unique_ptr<FileReader> reader = files.openForReading(receiptPath);
    ReceiptLineReader lines(*reader);
    std::size_t number = 0;
    while (std::optional<ReceiptLineReader::Line> line = lines.next()) {
        Entry entry;
        try {
            entry = entryOf(*line, ++number);
        } catch (...) {
            checker.failAfterEarlierEntries(std::current_exception());
        }
        checker.add(std::move(entry));
    }
    return checker.finish();
}

}
