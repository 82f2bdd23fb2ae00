#pragma once

#include "common/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ferrolatch {

// A secret that grows as it arrives: a request read from a socket, text
// decoded from JSON. Growing moves the bytes to a larger block and zeroes the
// old one, so nothing is left behind in freed memory; zeroed on wipe() and on
// destruction, and move-only like SecretBytes.
class SecretBuffer {
public:
    SecretBuffer() = default;
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { wipe(); }

    void append(std::span<const std::uint8_t> bytes);
    void append(std::uint8_t byte);
    // Room for count more bytes at the end, to be filled in place and then
    // kept with commit(filled): a socket reads straight into the secret.
    std::span<std::uint8_t> spaceFor(std::size_t count);
    void commit(std::size_t count);

    // Overwrites the bytes with zeros and releases them.
    void wipe();

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::span<const std::uint8_t> bytes() const { return {m_bytes.get(), m_size}; }

    // The bytes as an exactly sized SecretBytes; this buffer is wiped.
    SecretBytes take();

private:
    void reserve(std::size_t capacity);

    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

}
