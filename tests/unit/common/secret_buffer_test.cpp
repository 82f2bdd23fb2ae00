/*
 * Tests SecretBuffer, which collects secret bytes through three write paths and hands them on by
 * move or take(). One test interleaves reserved-space writes, span appends and single-byte
 * appends, and checks the contents after each round so growth never loses data. The other checks
 * that moving, take() and wipe() each leave the source empty.
 */
#include "common/secret_buffer.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace ferrolatch;

namespace {

// Views the characters as bytes without copying, so the text must outlive the span; the string
// literals passed here do.
std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string textOf(std::span<const std::uint8_t> bytes)
{
    return {bytes.begin(), bytes.end()};
}

}

TEST(SecretBuffer, GrowsWithoutLosingWhatItHolds)
{
    SecretBuffer buffer;
    std::string expected;
    for (int round = 0; round < 300; ++round) {
        // Pieces run from one to seven bytes, so 300 rounds add roughly 1200 bytes and force the
        // buffer to grow many times.
        std::string piece(static_cast<std::size_t>(round % 7 + 1), static_cast<char>('a' + round % 26));
        if (round % 3 == 0) {
            // Reserves 100 bytes but commits only the piece, so the uncommitted rest of the space
            // must not appear in bytes().
            std::span<std::uint8_t> space = buffer.spaceFor(100);
            ASSERT_EQ(space.size(), 100u);
            std::copy(piece.begin(), piece.end(), space.begin());
            buffer.commit(piece.size());
        } else if (round % 3 == 1) {
            buffer.append(bytesOf(piece));
        } else {
            for (char c : piece)
                buffer.append(static_cast<std::uint8_t>(c));
        }
        expected += piece;
        ASSERT_EQ(textOf(buffer.bytes()), expected);
    }
}

TEST(SecretBuffer, MovesAndEndsEmpty)
{
    SecretBuffer buffer;
    buffer.append(bytesOf("secret"));
    SecretBuffer moved = std::move(buffer);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(textOf(moved.bytes()), "secret");

    SecretBuffer assigned;
    assigned.append(bytesOf("older"));
    assigned = std::move(moved);
    EXPECT_EQ(textOf(assigned.bytes()), "secret");

    SecretBytes exact = assigned.take();
    EXPECT_TRUE(exact.equals(std::string_view("secret")));
    EXPECT_TRUE(assigned.empty());
    EXPECT_EQ(assigned.bytes().size(), 0u);

    assigned.append(bytesOf("again"));
    assigned.wipe();
    EXPECT_TRUE(assigned.empty());
    EXPECT_EQ(textOf(assigned.spaceFor(0)), "");
}
