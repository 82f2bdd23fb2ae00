/*
 * Tests sealing a directory tree into one encrypted file and opening it again, and wrapping a
 * volume key under a password into a keybag. Each test starts from the fixture's fresh folder,
 * which holds source/dir/file.txt, and from a newly generated key. sealTree writes the sealed file
 * and openTree rebuilds the tree at a new path. openTree throws ToolError when the key, the
 * context or the bytes do not match.
 */
#include "macsim/basics.h"
#include "macsim/file_ops.h"
#include "macsim/sealed_tree.h"
#include "tests/support/temporary_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace macsim;

namespace {

class SealedTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        source = root + "/source";
        ::mkdir(source.c_str(), 0755);
        ::mkdir((source + "/dir").c_str(), 0755);
        std::ofstream(source + "/dir/file.txt") << "plain words";
        sealed = root + "/sealed";
    }
    ferrolatch::testing::TemporaryFolder folder {"macsim-seal"};
    std::string root = folder.path();
    std::string source;
    std::string sealed;
    // A second call to newVolumeKey() inside a test gives the key that must be refused.
    SecretBytes key = newVolumeKey();
};

}

TEST_F(SealedTree, OpensOnlyWithTheSameKeyAndContext)
{
    sealTree(source, key, "volume A", sealed);
    // The plaintext must not appear anywhere in the sealed bytes.
    EXPECT_EQ(readFile(sealed).find("plain words"), std::string::npos);

    EXPECT_THROW(openTree(sealed, newVolumeKey(), "volume A", root + "/other-key"), ToolError);
    // A refused open must not leave a partial output folder behind.
    EXPECT_FALSE(pathExists(root + "/other-key"));
    EXPECT_THROW(openTree(sealed, key, "volume B", root + "/other-context"), ToolError);
    EXPECT_FALSE(pathExists(root + "/other-context"));

    openTree(sealed, key, "volume A", root + "/opened");
    EXPECT_EQ(readFile(root + "/opened/dir/file.txt"), "plain words");
}

TEST_F(SealedTree, AnyAlteredByteIsRefusedAndNothingIsLeftBehind)
{
    sealTree(source, key, "v", sealed);
    std::string original = readFile(sealed);
    // The header, the first and last bytes of the body, and the tag.
    for (std::size_t offset : {std::size_t {3}, std::size_t {21}, original.size() / 2, original.size() - 17,
             original.size() - 1}) {
        SCOPED_TRACE(offset);
        std::string altered = original;
        // XOR with 0x01 flips only the lowest bit. Each pass starts from the original, so the
        // written file differs from it in exactly one bit.
        altered[offset] = static_cast<char>(altered[offset] ^ 0x01);
        writeFileAtomically(sealed, altered);
        EXPECT_THROW(openTree(sealed, key, "v", root + "/out"), ToolError);
        EXPECT_FALSE(pathExists(root + "/out"));
    }
    // Dropping the final byte checks that a truncated file is refused too.
    writeFileAtomically(sealed, original.substr(0, original.size() - 1));
    EXPECT_THROW(openTree(sealed, key, "v", root + "/out"), ToolError);
    EXPECT_FALSE(pathExists(root + "/out"));
}

TEST_F(SealedTree, KeybagOpensOnlyWithItsPassword)
{
    SecretBytes password = SecretBytes::copyOf(std::string_view("hunter2"));
    Keybag keybag = wrapKey(key, password, "uuid-1");
    auto opened = unwrapKey(keybag, password, "uuid-1");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->equals(key.bytes()));
    EXPECT_FALSE(unwrapKey(keybag, SecretBytes::copyOf(std::string_view("hunter3")), "uuid-1"));
    EXPECT_FALSE(unwrapKey(keybag, password, "uuid-2"));
    // An empty password is refused as well; it is not taken as a match.
    EXPECT_FALSE(unwrapKey(keybag, SecretBytes(), "uuid-1"));
    // Nothing in the keybag equals the password or the key.
    for (const std::string* field : {&keybag.salt, &keybag.nonce, &keybag.wrapped}) {
        // Searching for the hex form checks that no field stores either secret as hex text.
        EXPECT_EQ(field->find(hexEncode(password.bytes())), std::string::npos);
        EXPECT_EQ(field->find(hexEncode(key.bytes())), std::string::npos);
    }
}

TEST_F(SealedTree, KeepsEntriesThatDenyTheirOwnerReading)
{
    auto modeOf = [](const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        // Masking with 07777 keeps the permission and special bits and drops the file-type bits,
        // so 0300 and 0 compare directly.
        return info.st_mode & 07777;
    };
    std::ofstream(source + "/dir/closed") << "closed words";
    ::chmod((source + "/dir/closed").c_str(), 0);
    ::chmod((source + "/dir").c_str(), 0300);
    sealTree(source, key, "v", sealed);
    // Sealing leaves the source's modes as they were.
    EXPECT_EQ(modeOf(source + "/dir"), 0300u);
    EXPECT_EQ(modeOf(source + "/dir/closed"), 0u);

    openTree(sealed, key, "v", root + "/opened");
    EXPECT_EQ(modeOf(root + "/opened/dir"), 0300u);
    EXPECT_EQ(modeOf(root + "/opened/dir/closed"), 0u);
    ::chmod((root + "/opened/dir").c_str(), 0700);
    ::chmod((root + "/opened/dir/closed").c_str(), 0600);
    // Read access is restored first, because the opened copy carries the same denying modes.
    EXPECT_EQ(readFile(root + "/opened/dir/closed"), "closed words");
    EXPECT_EQ(readFile(root + "/opened/dir/file.txt"), "plain words");
}
