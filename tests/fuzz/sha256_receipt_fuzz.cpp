// SHA-256 receipts as a user hands them to restore-drive: read line by line
// in pieces of any size, each line parsed or refused with one of its
// messages, and each path kept inside the root or refused.
#include "commands/receipt.h"
#include "common/errors.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace ferrolatch;
    if (size == 0)
        return 0;
    // The first byte chooses a read size from 1 to 16. For example, a first byte of 35 gives 1 +
    // 35 % 16 = 4 bytes per read.
    std::size_t piece = 1 + data[0] % 16;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A FileReader that hands out at most piece bytes per call and returns 0 once the text is used
    // up. This makes the line reader cope with lines split across reads.
    struct Pieces final : FileReader {
        std::string_view rest;
        std::size_t piece;
        std::size_t read(std::span<std::uint8_t> buffer) override
        {
            std::size_t count = std::min({piece, buffer.size(), rest.size()});
            std::copy_n(rest.begin(), count, buffer.begin());
            rest.remove_prefix(count);
            return count;
        }
    } reader;
    reader.rest = text;
    reader.piece = piece;
    std::vector<std::string> lines;
    try {
        ReceiptLineReader reading(reader);
        while (std::optional<ReceiptLineReader::Line> line = reading.next()) {
            // A line flagged as too long must carry no text, and no kept line may exceed
            // receiptLineBound.
            if ((line->tooLong && !line->text.empty()) || line->text.size() > receiptLineBound)
                std::abort();
            lines.emplace_back(line->text);
        }
    } catch (const PlatformError&) {
        return 0; // not UTF-8
    }
    // Line numbers start at 1 and are passed to the parser so that its messages can name the line.
    std::size_t number = 0;
    for (const std::string& line : lines) {
        // Lines are never empty and hold no line feed that stands alone.
        if (line.empty())
            std::abort();
        try {
            ReceiptLine entry = parseReceiptLine(line, ++number);
            if (entry.digest.size() != 64 || entry.path.empty() || entry.path.find('\0') != std::string::npos)
                std::abort();
            for (char c : entry.digest)
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                    std::abort();
            // An accepted line is 64 hex digits, then " *./", then the path. The path is
            // everything from offset 68 on, unchanged.
            if (line.substr(64, 4) != " *./" || line.substr(68) != entry.path)
                std::abort();
            // A path accepted as inside the root is relative and non-empty, has no doubled slash,
            // and has no . or .. component at its start, end or middle.
            if (std::optional<std::string> inside = pathInsideRoot(entry.path)) {
                if (inside->empty() || inside->starts_with("/") || inside->find("//") != std::string::npos)
                    std::abort();
                for (std::string_view name : {"..", "."})
                    if (*inside == name || inside->starts_with(std::string(name) + "/")
                        || inside->ends_with("/" + std::string(name))
                        || inside->find("/" + std::string(name) + "/") != std::string::npos)
                        std::abort();
            }
        } catch (const ProofError& error) {
            // Refusals must use one of the parser's two message forms; any other message aborts
            // the run.
            std::string_view message = error.what();
            if (!message.starts_with("malformed SHA-256 receipt line ")
                && !message.starts_with("unsafe SHA-256 receipt path on line "))
                std::abort();
        }
    }
    return 0;
}
