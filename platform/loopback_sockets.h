#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ferrolatch {

// What one read from a connection gave: the bytes that had already arrived,
// and whether the peer has closed its end (or the connection failed), so
// that nothing more will come.
struct LoopbackReceived {
    std::size_t count = 0;
    bool ended = false;
};

// One accepted connection on the loopback interface; closed on destruction.
// Nothing here blocks longer than asked: a server waits on many connections
// at once through its listener.
class LoopbackConnection {
public:
    virtual ~LoopbackConnection() = default;
    // Reads up to buffer.size() bytes that have arrived, without waiting.
    virtual LoopbackReceived receive(std::span<std::uint8_t> buffer) = 0;
    // Writes what the peer takes within timeoutSeconds; zero when it takes
    // nothing or is gone. A peer that closed early must never end the program.
    virtual std::size_t send(std::span<const std::uint8_t> bytes, double timeoutSeconds) = 0;
};

// What a wait on a listener found.
struct LoopbackReadiness {
    bool newConnection = false;        // accept() has one
    std::vector<std::size_t> readable; // indexes of the connections with bytes or their end
};

// A listening port on every address that localhost names on this machine
// (127.0.0.1 and ::1); closed on destruction.
class LoopbackListener {
public:
    virtual ~LoopbackListener() = default;
    virtual std::uint16_t port() const = 0;
    // Waits at most timeoutSeconds until one of the connections (accepted
    // from this listener) has bytes or its end, or, when acceptMore, a new
    // connection arrives.
    virtual LoopbackReadiness wait(std::span<LoopbackConnection* const> connections, bool acceptMore,
                                   double timeoutSeconds) = 0;
    // A connection that has arrived, accepted without waiting; null when none
    // has or accepting it failed.
    virtual std::unique_ptr<LoopbackConnection> accept() = 0;
};

// The step of setting up a listener that failed, so callers can say which.
// AddressInUse: someone else holds one of the addresses on that port.
enum class LoopbackSetupFailure { None, Socket, Bind, AddressInUse, Address };

struct LoopbackListening {
    std::unique_ptr<LoopbackListener> listener; // null when failure is not None
    LoopbackSetupFailure failure = LoopbackSetupFailure::None;
};

// BSD sockets on the loopback interface.
class LoopbackSockets {
public:
    virtual ~LoopbackSockets() = default;
    // Stream sockets with address reuse, listening with the given backlog on
    // one port (the given one, or one the system chooses for 0) at every
    // address localhost names here; an address the machine does not have is
    // nobody's and is left out. Either all of them listen, or none stays bound.
    virtual LoopbackListening listen(int backlog, std::uint16_t port = 0) = 0;
};

}
