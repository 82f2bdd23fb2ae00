/*
 * Tests SHA-256 receipt checking. verifyReceipt reads a receipt whose lines each hold a 64-digit
 * hex digest, " *./" and a path, checks each path against a file under a root folder, and returns
 * counts of entries and bytes or throws. Refusals of the receipt or of an entry throw ProofError;
 * failures to read or decode throw PlatformError. The ReceiptTree fixture builds a real tree with
 * plain files, folders and links both inside and outside the root, and a table of receipt cases
 * runs against it. Separate tests cover ReceiptLineReader's splitting of arbitrary reads into
 * lines, pathInsideRoot's step-by-step normalising, progress reports and hashing across many
 * reads.
 */
#include "commands/receipt.h"

#include "common/errors.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "platform/posix/posix_files.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <variant>

using namespace ferrolatch;
namespace fs = std::filesystem;

namespace {

// Gives the hex SHA-256 of the given bytes, in the form the lower-case receipt rows expect.
std::string digestOf(std::string_view contents)
{
    SHA256Digest digest = sha256(contents);
    return hexString(digest);
}

// Each byte passes through unsigned char, so bytes above 127 reach toupper without a negative
// value; used to show that digests match in either case.
std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A receipt root on the real file system, with what a backup may hold beside
// its files: folders, links to files and links to folders inside and outside.
struct ReceiptTree : ::testing::Test {
    ferrolatch::testing::TemporaryFolder folder {"receipt"};
    std::string base = folder.path();
    std::string root;
    PosixFiles files;

    // Builds base/root with hello.txt (6 bytes), x (3 bytes), a/b.txt (4 bytes) and the empty
    // folders dir and real. It adds three links: link.txt to a file, linked to a folder outside
    // the root, and real/inner back to root/a inside it. The folder base/outside holds a file that
    // the receipt must never reach.
    void SetUp() override
    {
        root = base + "/root";
        write("root/hello.txt", "hello\n");
        write("root/x", "one");
        write("root/a/b.txt", "bee\n");
        fs::create_directories(root + "/dir");
        fs::create_directories(root + "/real");
        write("outside/secret.txt", "not in the backup\n");
        fs::create_symlink("hello.txt", root + "/link.txt");
        fs::create_directory_symlink("../outside", root + "/linked");
        fs::create_directory_symlink("../a", root + "/real/inner");
    }

    // Paths are relative to base rather than root, so write can place files beside the root as
    // well as in it; missing parent folders are made first.
    void write(const std::string& relative, const std::string& contents)
    {
        fs::create_directories(fs::path(base + "/" + relative).parent_path());
        std::ofstream(base + "/" + relative, std::ios::binary) << contents;
    }

    // Each call overwrites the same receipt file, so cases run in a loop never see each other's
    // text.
    ReceiptTotals verify(const std::string& receipt)
    {
        write("receipt.sha256", receipt);
        return verifyReceipt(files, base + "/receipt.sha256", root);
    }
};

// A line in the binary-mode form: digest, space, star, then ./ and the path. That puts 64 + 4
// characters before the path, which is why a bare ./ gives 68 characters and a one-character path
// gives 69.
std::string line(const std::string& digest, const std::string& path) { return digest + " *./" + path + "\n"; }

const std::string hello = digestOf("hello\n");

// One table row: a name for the failure trace, the receipt text, and what verifying it must give.
struct ReceiptCase {
    std::string name;
    std::string receipt;
    // The totals, or the exact message of the ProofError.
    std::variant<ReceiptTotals, std::string> outcome;
};

const ReceiptCase receiptCases[] = {
    {"lower-case digest", line(hello, "hello.txt"), ReceiptTotals {1, 6}},
    {"upper-case digest", line(upper(hello), "hello.txt"), ReceiptTotals {1, 6}},
    {"two spaces instead of a star", hello + "  ./hello.txt\n", std::string("malformed SHA-256 receipt line 1")},
    {"68 characters, no path", hello + " *./\n", std::string("malformed SHA-256 receipt line 1")},
    {"69 characters, one-character path", line(digestOf("one"), "x"), ReceiptTotals {1, 3}},
    {"not hexadecimal", "g" + hello.substr(1) + " *./hello.txt\n", std::string("malformed SHA-256 receipt line 1")},
    {"a combining mark on the last digit", hello + "\xCC\x81 *./hello.txt\n",
     std::string("malformed SHA-256 receipt line 1")},
    {"parent of the root", line(hello, "../outside/secret.txt"),
     std::string("SHA-256 receipt escapes its root on line 1")},
    {"climbs out through a folder", line(hello, "a/../../x"), std::string("SHA-256 receipt escapes its root on line 1")},
    {"names the root itself", line(hello, "a/.."), std::string("SHA-256 receipt escapes its root on line 1")},
    {"stays inside", line(hello, "a/../hello.txt"), ReceiptTotals {1, 6}},
    {"leaves the root and comes back", line(hello, "a/../../root/hello.txt"),
     std::string("SHA-256 receipt escapes its root on line 1")},
    {"leaves at the first step", line(hello, "../root/hello.txt"), std::string("SHA-256 receipt escapes its root on line 1")},
    {"empty and dot names on the way", line(hello, ".//a/./..//hello.txt"), ReceiptTotals {1, 6}},
    {"a directory", line(hello, "dir"), std::string("receipt entry is not a regular file: dir")},
    {"a link to a file", line(hello, "link.txt"), std::string("receipt entry is not a regular file: link.txt")},
    {"a NUL in the path", hello + " *./hello" + std::string(1, '\0') + ".txt\n",
     std::string("unsafe SHA-256 receipt path on line 1")},
    {"empty lines only", "\n\n\n", std::string("SHA-256 receipt is empty")},
    {"nothing at all", "", std::string("SHA-256 receipt is empty")},
    {"blank lines do not count", "\n" + line(hello, "hello.txt") + "\n\n" + hello + "  ./x\n",
     std::string("malformed SHA-256 receipt line 2")},
    {"two entries", line(hello, "hello.txt") + line(digestOf("bee\n"), "a/b.txt") + line(digestOf("one"), "x"),
     ReceiptTotals {3, 13}},
    {"no final line feed", hello + " *./hello.txt", ReceiptTotals {1, 6}},
    {"mismatch", line(digestOf("hullo\n"), "hello.txt"), std::string("SHA-256 mismatch for hello.txt")},
    {"the first failure wins", line(digestOf("hullo\n"), "hello.txt") + "short\n",
     std::string("SHA-256 mismatch for hello.txt")},
    // The link's own entry was already refused; through a folder link the
    // file outside the root was read as if it were in the backup.
    {"through a link to a folder outside", line(digestOf("not in the backup\n"), "linked/secret.txt"),
     std::string("receipt entry is not a regular file: linked/secret.txt")},
    {"through a link to a folder inside", line(digestOf("bee\n"), "real/inner/b.txt"),
     std::string("receipt entry is not a regular file: real/inner/b.txt")},
    {"through a file", line(hello, "hello.txt/x"), std::string("receipt entry is not a regular file: hello.txt/x")},
    {"a line too long to name a file", hello + " *./" + std::string(receiptLineBound, 'x') + "\n",
     std::string("malformed SHA-256 receipt line 1")},
    // Entries are checked on several cores; the verdict is still the first in order.
    {"a mismatch before a missing file", line(digestOf("hullo\n"), "hello.txt") + line(hello, "gone.txt"),
     std::string("SHA-256 mismatch for hello.txt")},
    {"a refused entry before a malformed line", line(hello, "hello.txt") + line(hello, "link.txt") + "short\n",
     std::string("receipt entry is not a regular file: link.txt")},
    {"a mismatch after many good entries",
     [] {
         // 300 good entries run ahead of the mismatch, followed by a directory entry that would
         // also fail; the mismatch at x comes first in order and is the one reported.
         std::string receipt;
         for (int index = 0; index < 150; ++index)
             receipt += line(hello, "hello.txt") + line(digestOf("bee\n"), "a/b.txt");
         return receipt + line(hello, "x") + line(hello, "dir");
     }(),
     std::string("SHA-256 mismatch for x")},
};

}

TEST_F(ReceiptTree, VerifiesOrRefusesEachReceipt)
{
    // A case with totals must verify to exactly those totals. A case with a message must throw
    // ProofError with that text; a PlatformError escapes the catch and fails the test.
    for (const ReceiptCase& c : receiptCases) {
        SCOPED_TRACE(c.name);
        if (const ReceiptTotals* totals = std::get_if<ReceiptTotals>(&c.outcome)) {
            EXPECT_EQ(verify(c.receipt), *totals);
            continue;
        }
        try {
            verify(c.receipt);
            ADD_FAILURE() << "accepted";
        } catch (const ProofError& error) {
            EXPECT_EQ(std::string(error.what()), std::get<std::string>(c.outcome));
        }
    }
}

TEST_F(ReceiptTree, CarriageReturnsStayInTheLineAndFailWithTheFileSystemsError)
{
    // Read as one line whose path runs on past the pair: no such file.
    EXPECT_THROW(verify(hello + " *./hello.txt\r\n" + hello + " *./hello.txt\r\n"), PlatformError);
    // Even a single trailing pair stays in the path, so the name looked up is hello.txt with both
    // characters after it.
    EXPECT_THROW(verify(hello + " *./hello.txt\r\n"), PlatformError);
}

namespace {

// Gives its text in pieces of a chosen size, or a long run of one byte made
// as it is read, never held whole.
class PieceReader final : public FileReader {
public:
    // Text mode: each read hands out at most piece bytes of the text, however large the buffer is.
    PieceReader(std::string text, std::size_t piece) : m_text(std::move(text)), m_piece(piece) {}
    // Repeated mode: the given count of one byte comes first, at most 64 KiB per read, and then
    // the text after it.
    PieceReader(std::uint64_t repeated, char byte, std::string after)
        : m_text(std::move(after)), m_piece(1 << 16), m_repeated(repeated), m_byte(byte) {}
    std::size_t read(std::span<std::uint8_t> buffer) override
    {
        // Both modes cap a read at the smaller of the buffer and the piece size; repeated bytes
        // are written straight into the buffer, so a 64 MiB run needs no memory of its own.
        std::size_t count = std::min(buffer.size(), m_piece);
        if (m_repeated > 0) {
            count = static_cast<std::size_t>(std::min<std::uint64_t>(count, m_repeated));
            std::fill_n(buffer.begin(), count, static_cast<std::uint8_t>(m_byte));
            m_repeated -= count;
            return count;
        }
        // Once m_at reaches the end of the text, the read returns 0, and that ends the lines.
        count = std::min(count, m_text.size() - m_at);
        std::copy_n(m_text.begin() + static_cast<std::ptrdiff_t>(m_at), count, buffer.begin());
        m_at += count;
        return count;
    }

private:
    std::string m_text;
    std::size_t m_piece;
    std::size_t m_at = 0;
    std::uint64_t m_repeated = 0;
    char m_byte = 0;
};

// A line as the reader gave it: its text copied out, and whether it went past the bound.
struct ReadLine {
    std::string text;
    bool tooLong;
    bool operator==(const ReadLine&) const = default;
};

// Drains the reader, copying each line's text into a string before asking for the next line.
std::vector<ReadLine> linesOf(FileReader& reader)
{
    ReceiptLineReader lines(reader);
    std::vector<ReadLine> read;
    while (std::optional<ReceiptLineReader::Line> line = lines.next())
        read.push_back({std::string(line->text), line->tooLong});
    return read;
}

}

// However the text is cut into reads, the lines are the same; a pair of
// carriage return and line feed is one character and ends no line.
TEST(ReceiptLineReader, SplitsAtLineFeedsWhereverTheReadsEnd)
{
    // Traced: the first line keeps its CR LF pair and runs on to b. The empty lines after c and
    // after the lone pair are dropped. The line holding a two-byte UTF-8 character keeps both
    // carriage returns before the pair. last has no line feed and still counts.
    const std::string text = "a\r\nb\nc\n\n\r\n\nd\xC3\xA9\r\r\ne\n\nlast";
    const std::vector<ReadLine> expected {{"a\r\nb", false}, {"c", false}, {"\r\n", false}, {"d\xC3\xA9\r\r\ne", false},
                                          {"last", false}};
    // Pieces of 1, 2, 3 and 5 bytes split the pairs and the two-byte character across reads at
    // different places; 64 takes the whole text in one read.
    for (std::size_t piece : {1u, 2u, 3u, 5u, 64u}) {
        SCOPED_TRACE(piece);
        PieceReader reader(text, piece);
        EXPECT_EQ(linesOf(reader), expected);
    }
}

// A 64 MiB line is neither held nor parsed: it is too long to name a file.
TEST(ReceiptLineReader, GivesALinePastTheBoundAsTooLongWithoutItsText)
{
    // 64 MiB of one byte, fed in 64 KiB reads, comes back as a single too-long line with empty
    // text, and the short line after it is still read.
    PieceReader reader(64ull << 20, 'a', "\nshort\n");
    EXPECT_EQ(linesOf(reader), (std::vector<ReadLine> {{"", true}, {"short", false}}));
    // A line of exactly receiptLineBound bytes is kept whole; one byte more is reported as too
    // long with no text, even at the end of input without a line feed.
    PieceReader bound(std::string(receiptLineBound, 'b') + "\n" + std::string(receiptLineBound + 1, 'c'), 4096);
    EXPECT_EQ(linesOf(bound), (std::vector<ReadLine> {{std::string(receiptLineBound, 'b'), false}, {"", true}}));
}

TEST(ReceiptLineReader, RefusesTextThatIsNotUTF8EvenWhereAReadSplitsACharacter)
{
    // The byte 0xFF never occurs in UTF-8; the other two texts stop partway through a two-byte and
    // a three-byte sequence. Each must be refused whether or not the reads split them.
    for (const std::string& text : {std::string("ok\n\xFF\n"), std::string("ok\n\xC3"), std::string("\xE2\x82")}) {
        for (std::size_t piece : {1u, 2u, 64u}) {
            PieceReader reader(text, piece);
            try {
                linesOf(reader);
                ADD_FAILURE() << "read as UTF-8";
            } catch (const PlatformError& error) {
                EXPECT_EQ(std::string(error.what()), "the SHA-256 receipt is not valid UTF-8 text");
            }
        }
    }
    // A complete three-byte sequence delivered one byte per read is accepted.
    PieceReader split("\xE2\x82\xAC\n", 1);
    EXPECT_EQ(linesOf(split), (std::vector<ReadLine> {{"\xE2\x82\xAC", false}}));
}

TEST_F(ReceiptTree, MissingEntriesAndRootsAndUndecodableReceipts)
{
    // Returns the PlatformError message, or a marker string when none is thrown; a ProofError
    // still escapes and fails the test.
    auto platformFailure = [&](const std::string& receipt) {
        try {
            verify(receipt);
        } catch (const PlatformError& error) {
            return std::string(error.what());
        }
        return std::string("no platform error");
    };
    // A missing file, or a missing folder on the way to one, is a read failure that names the full
    // path, not a refusal of the receipt.
    EXPECT_EQ(platformFailure(line(hello, "gone.txt")),
              "could not read attributes of " + root + "/gone.txt: No such file or directory");
    EXPECT_EQ(platformFailure(line(hello, "gone/hello.txt")),
              "could not read attributes of " + root + "/gone/hello.txt: No such file or directory");
    // Text that is not UTF-8 anywhere fails before any entry is looked at.
    EXPECT_EQ(platformFailure(line(hello, "gone.txt") + "\xFF\n"), "the SHA-256 receipt is not valid UTF-8 text");

    write("receipt.sha256", line(hello, "hello.txt"));
    // A root that is missing or is a plain file is refused with a ProofError naming the root as it
    // was given.
    for (const std::string& notADirectory : {root + "/missing", root + "/hello.txt"}) {
        try {
            verifyReceipt(files, base + "/receipt.sha256", notADirectory);
            ADD_FAILURE() << notADirectory;
        } catch (const ProofError& error) {
            EXPECT_EQ(std::string(error.what()), "receipt root is not a directory: " + notADirectory);
        }
    }
    // The root's path is normalised by its text; the root must be a folder
    // itself, not a link to one, though a link may lead to its parent.
    EXPECT_EQ(verifyReceipt(files, base + "/receipt.sha256", root + "/dir/../."), (ReceiptTotals {1, 6}));
    fs::create_directory_symlink("root", base + "/root-link");
    try {
        verifyReceipt(files, base + "/receipt.sha256", base + "/root-link");
        ADD_FAILURE() << "a linked root verified";
    } catch (const ProofError& error) {
        EXPECT_EQ(std::string(error.what()), "receipt root is not a directory: " + base + "/root-link");
    }
    // base-link points at base itself, so this root is reached through a link in its parent and is
    // accepted.
    fs::create_directory_symlink(".", base + "/base-link");
    EXPECT_EQ(verifyReceipt(files, base + "/receipt.sha256", base + "/base-link/root"), (ReceiptTotals {1, 6}));
}

// The figures come in the receipt's order, one entry at a time, with the
// count of the whole receipt known from the start.
TEST_F(ReceiptTree, ReportsProgressInTheReceiptsOrder)
{
    // 100 pairs of hello.txt (6 bytes) and x (3 bytes) make 200 entries and 900 bytes.
    std::string receipt;
    for (int index = 0; index < 100; ++index)
        receipt += line(hello, "hello.txt") + line(digestOf("one"), "x");
    write("receipt.sha256", receipt);
    std::vector<ReceiptProgress> reports;
    ReceiptTotals totals = verifyReceipt(files, base + "/receipt.sha256", root,
                                         [&](const ReceiptProgress& progress) { reports.push_back(progress); });
    EXPECT_EQ(totals, (ReceiptTotals {200, 900}));
    ASSERT_EQ(reports.size(), 200u);
    // Report n counts n + 1 verified entries. Its bytes are 9 per completed pair plus 6 or 9
    // within the current pair: index 2 gives 9 + 6 = 15, and index 3 gives 18.
    for (std::size_t index = 0; index < reports.size(); ++index) {
        EXPECT_EQ(reports[index].entries, 200);
        EXPECT_EQ(reports[index].verified.entries, static_cast<std::int64_t>(index + 1));
        EXPECT_EQ(reports[index].verified.bytes, static_cast<std::int64_t>(index / 2 * 9 + (index % 2 == 0 ? 6 : 9)));
    }
}

TEST(ReceiptPath, LeavesTheRootAtNoStep)
{
    struct Case {
        const char* path;
        std::optional<std::string> inside;
    };
    // pathInsideRoot drops . and empty steps and resolves .. steps. It gives nullopt when any step
    // would leave the root or when the result names the root itself; ... is an ordinary name.
    const Case cases[] = {
        {"a/b.txt", "a/b.txt"}, {"./a//b.txt/", "a/b.txt"}, {"a/../b", "b"}, {"a/b/../../c", "c"},
        {"..", std::nullopt},   {"../a", std::nullopt},     {"a/../..", std::nullopt}, {"sub/../../bk/a.txt", std::nullopt},
        {"a/..", std::nullopt}, {".", std::nullopt},        {"", std::nullopt},       {"...", "..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pathInsideRoot(c.path), c.inside) << c.path;
}

TEST_F(ReceiptTree, HashesLargeFilesAcrossManyReads)
{
    // Three and a half reads' worth, with every byte value.
    std::string contents(FileHasher::readSize * 3 + FileHasher::readSize / 2, '\0');
    // The index / 251 term shifts the pattern every 251 bytes, so it does not repeat on the
    // 256-byte cycle that index * 7 alone would have; the file must still hash as a whole across
    // reads.
    for (std::size_t index = 0; index < contents.size(); ++index)
        contents[index] = static_cast<char>(index * 7 + index / 251);
    write("root/large.bin", contents);
    EXPECT_EQ(sha256OfFile(files, root + "/large.bin"), digestOf(contents));
    write("root/empty", "");
    // An empty file must give the standard SHA-256 of zero bytes.
    EXPECT_EQ(sha256OfFile(files, root + "/empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A folder cannot be hashed and fails as a read error.
    EXPECT_THROW(sha256OfFile(files, root + "/dir"), PlatformError);
}
