/*
 * Implements the growing secret buffer. Appends go through spaceFor, which grows capacity at least
 * twofold, and commit, which advances the size. Every reallocation and every wipe cleanses the
 * whole old block, spare capacity included, before it is released. Moves leave the source empty.
 */
#include "common/secret_buffer.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <stdexcept>

namespace ferrolatch {

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : m_bytes(std::move(other.m_bytes)), m_size(other.m_size), m_capacity(other.m_capacity)
{
    // The source's pointer is now null, so zeroing its counts makes its bytes() an empty span.
    other.m_size = 0;
    other.m_capacity = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept
{
    if (this != &other) {
        // The current secret is cleansed before it is replaced.
        wipe();
        m_bytes = std::move(other.m_bytes);
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        other.m_size = 0;
        other.m_capacity = 0;
    }
    return *this;
}

void SecretBuffer::reserve(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (m_size > 0)
        std::copy_n(m_bytes.get(), m_size, larger.get());
    if (m_bytes)
        OPENSSL_cleanse(m_bytes.get(), m_capacity);
    m_bytes = std::move(larger);
    m_capacity = capacity;
}

std::span<std::uint8_t> SecretBuffer::spaceFor(std::size_t count)
{
    // m_size never exceeds m_capacity because commit clamps, so this subtraction cannot wrap.
    if (count > m_capacity - m_size) {
        // This keeps m_size + count and the doubled capacity below SIZE_MAX. The first growth
        // reserves at least 64 bytes.
        if (count > SIZE_MAX / 2 - m_size)
            throw std::length_error("secret buffer too large");
        // Doubling keeps the number of moves, and so of wiped copies, small.
        reserve(std::max({m_size + count, m_capacity * 2, std::size_t {64}}));
    }
    return {m_bytes.get() + m_size, count};
}

void SecretBuffer::commit(std::size_t count)
{
    // Committing more than the space handed out stops at the capacity.
    m_size += std::min(count, m_capacity - m_size);
}

void SecretBuffer::append(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    std::span<std::uint8_t> space = spaceFor(bytes.size());
    std::copy(bytes.begin(), bytes.end(), space.begin());
    commit(bytes.size());
}

void SecretBuffer::append(std::uint8_t byte)
{
    spaceFor(1)[0] = byte;
    commit(1);
}

void SecretBuffer::wipe()
{
    if (m_bytes)
        OPENSSL_cleanse(m_bytes.get(), m_capacity);
    m_bytes.reset();
    m_size = 0;
    m_capacity = 0;
}

SecretBytes SecretBuffer::take()
{
    // The copy is made before the wipe, so the result holds exactly size() bytes and the larger
    // block is cleansed.
    SecretBytes exact = SecretBytes::copyOf(bytes());
    wipe();
    return exact;
}

}
