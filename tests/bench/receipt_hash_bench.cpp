// A restore's receipt check beside the system's own tools, on the same trees
// in the same run, every figure from a warm page cache (each tree is read
// once before it is timed) and the best of three:
//   many small files (100,000 unless --small says otherwise) against
//   `sha256sum -c`, and a few large ones (16 files, 512 MiB unless --mib says
//   otherwise) against `openssl dgst -sha256` over the same files, plus one
//   large file alone, where only one core can hash.
#include "commands/receipt.h"
#include "common/hex.h"
#include "platform/posix/posix_files.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

using namespace ferrolatch;
namespace fs = std::filesystem;

namespace {

// Converts a steady_clock span to fractional seconds; 1.5 s of nanosecond ticks gives 1.5.
double seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Runs a shell command, discarding its output; false when it fails.
bool shell(const std::string& command)
{
    // std::system returns the shell's wait status, so only a command that exits 0 compares equal
    // to 0; any other exit counts as a failure.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Times run three times and keeps the fastest pass, so one pass slowed by other load does not set
// the figure; a pass that returns false ends the program with exit 1 rather than reporting a time
// for work that failed.
double bestOfThree(const std::function<bool()>& run)
{
    // Starts far above any real pass, so the first pass sets best.
    double best = 1e9;
    for (int pass = 0; pass < 3; ++pass) {
        auto start = std::chrono::steady_clock::now();
        if (!run()) {
            std::fprintf(stderr, "a timed run failed\n");
            std::exit(1);
        }
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return best;
}

void writeRandom(const std::string& path, std::uint64_t size, std::mt19937_64& random)
{
    std::ofstream stream(path, std::ios::binary);
    // One buffer of 131,072 eight-byte words, 1 MiB, refilled with fresh draws before each write
    // so blocks do not repeat.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size;) {
        for (std::uint64_t& word : block)
            word = random();
        // The last write is cut to what is left: a 700-byte file takes a single write of 700
        // bytes.
        std::uint64_t count = std::min<std::uint64_t>(size - written, block.size() * sizeof block[0]);
        stream.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
        written += count;
    }
}

// One generated tree: its folder, the receipt beside it (root + ".sha256"), each file's path
// relative to root, and the sum of their sizes, which verifySeconds checks against.
struct Tree {
    std::string root;
    std::string receipt;
    std::vector<std::string> names;
    std::uint64_t bytes = 0;
};

// Files in folders of a hundred, each listed in the receipt as sha256sum writes it.
Tree makeTree(const std::string& root, std::size_t files, std::uint64_t size, std::mt19937_64& random)
{
    PosixFiles posix;
    Tree tree {root, root + ".sha256", {}, 0};
    fs::create_directories(root);
    std::string receipt;
    for (std::size_t index = 0; index < files; ++index) {
        // Integer division groups files by hundreds: file 250 lands in d2, as d2/f250.bin.
        std::string folder = "d" + std::to_string(index / 100);
        fs::create_directories(root + "/" + folder);
        std::string name = folder + "/f" + std::to_string(index) + ".bin";
        // A size of 0 asks for small files of random size, 100 to 999 bytes each.
        std::uint64_t fileSize = size > 0 ? size : 100 + random() % 900;
        writeRandom(root + "/" + name, fileSize, random);
        // The "*" before the path is sha256sum's binary-mode mark, and "./" makes the path
        // relative to the root that both checkers change into.
        receipt += sha256OfFile(posix, root + "/" + name) + " *./" + name + "\n"; // also warms the cache
        tree.names.push_back(name);
        tree.bytes += fileSize;
    }
    std::ofstream(tree.receipt, std::ios::binary) << receipt;
    return tree;
}

double verifySeconds(const Tree& tree)
{
    PosixFiles files;
    return bestOfThree([&] {
        // A pass counts only when verifyReceipt reports the byte total the tree was built with, so
        // a check that missed files stops the benchmark.
        return verifyReceipt(files, tree.receipt, tree.root).bytes == static_cast<std::int64_t>(tree.bytes);
    });
}

double sha256sumSeconds(const Tree& tree)
{
    return bestOfThree([&] { return shell("cd '" + tree.root + "' && sha256sum -c --quiet '" + tree.receipt + "'"); });
}

double opensslSeconds(const Tree& tree)
{
    // One openssl process hashes every file of the tree, named relative to its root; the command
    // is built once, outside the timed passes.
    std::string command = "cd '" + tree.root + "' && openssl dgst -sha256";
    for (const std::string& name : tree.names)
        command += " '" + name + "'";
    return bestOfThree([&] { return shell(command); });
}

void row(const char* what, double seconds, double reference, std::uint64_t bytes)
{
    // MB/s is bytes over seconds over a million: 100,000,000 bytes in 0.5 s reads 200.0 MB/s, and
    // 0.5 s against a 0.25 s reference reads 2.00x; the reference's own row reads 1.00x.
    std::printf("  %-38s %9.3f s %9.1f MB/s %8.2fx the reference's time\n", what, seconds,
                static_cast<double>(bytes) / seconds / 1e6, seconds / reference);
}

}

int main(int argc, char** argv)
{
    std::uint64_t mib = 512;
    std::size_t small = 100000;
    // Reads options as a name followed by its value; a name left last with no value after it is
    // ignored.
    for (int index = 1; index + 1 < argc; ++index) {
        std::string option = argv[index];
        if (option == "--mib")
            mib = std::strtoull(argv[index + 1], nullptr, 10);
        else if (option == "--small")
            small = std::strtoull(argv[index + 1], nullptr, 10);
    }

    std::string pattern = (fs::temp_directory_path() / "receipt-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then names the new directory.
    if (!mkdtemp(pattern.data()))
        return 1;
    // A fixed seed gives the same sizes and contents on every run.
    std::mt19937_64 random(42);

    Tree many = makeTree(pattern + "/many", small, 0, random);
    double manySum = sha256sumSeconds(many);
    double manyOurs = verifySeconds(many);
    std::printf("%zu small files, %.1f MB, warm cache; reference sha256sum -c\n", small,
                static_cast<double>(many.bytes) / 1e6);
    row("sha256sum -c", manySum, manySum, many.bytes);
    row("verifyReceipt", manyOurs, manySum, many.bytes);
    // Each tree is removed before the next is written, so only one lies on disk at a time.
    fs::remove_all(many.root);

    constexpr std::size_t largeCount = 16;
    // With the default 512 MiB, each of the 16 files is 32 MiB.
    Tree large = makeTree(pattern + "/large", largeCount, mib * 1024 * 1024 / largeCount, random);
    double largeOpenssl = opensslSeconds(large);
    double largeSum = sha256sumSeconds(large);
    double largeOurs = verifySeconds(large);
    std::printf("%zu large files, %llu MiB, warm cache; reference openssl dgst -sha256\n", largeCount,
                static_cast<unsigned long long>(mib));
    row("openssl dgst -sha256", largeOpenssl, largeOpenssl, large.bytes);
    row("sha256sum -c", largeSum, largeOpenssl, large.bytes);
    row("verifyReceipt", largeOurs, largeOpenssl, large.bytes);
    fs::remove_all(large.root);

    // A quarter of --mib in a single file: 128 MiB with the default.
    Tree one = makeTree(pattern + "/one", 1, mib * 1024 * 1024 / 4, random);
    double oneOpenssl = opensslSeconds(one);
    double oneOurs = verifySeconds(one);
    std::printf("1 large file, %llu MiB, warm cache; reference openssl dgst -sha256\n",
                static_cast<unsigned long long>(mib / 4));
    row("openssl dgst -sha256", oneOpenssl, oneOpenssl, one.bytes);
    row("verifyReceipt", oneOurs, oneOpenssl, one.bytes);
    // Removes the temporary directory itself along with the last tree.
    fs::remove_all(pattern);
    return 0;
}
