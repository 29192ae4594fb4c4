#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

/// One direction of a delayed link: bytes read at time t may leave at
/// t + delay, in the order they came, and the end of the stream (a FIN)
/// travels the same way. Holding the bytes with their due time, instead of
/// sleeping per chunk, keeps the link's throughput: many chunks are in
/// flight at once, as on a long wire.
class DelayLine
{
public:
    enum class Flush {
        Empty,   // nothing left to send
        Waiting, // the head is not due yet: see nextDueNs()
        Blocked, // the socket takes no more now
        Ended,   // the end of the stream went out (shutdown of the write side)
        Failed   // the peer is gone
    };

    DelayLine(std::int64_t delayNs, std::size_t capacity);

    // Nothing that arrives from now on leaves before this time; the first
    // bytes of a connection wait for the handshake a real link would cost.
    void holdUntil(std::int64_t ns) { notBeforeNs = ns; }

    // Bytes leave no faster than the wire carries them: one wire may be
    // shared by the lines of all connections (a player's downlink).
    struct Wire
    {
        double nsPerByte = 0;
        std::int64_t freeAtNs = 0;
    };
    void sendOver(Wire *sharedWire) { wire = sharedWire; }

    void push(std::int64_t nowNs, const char *data, std::size_t size);
    void pushEnd(std::int64_t nowNs);

    // Sends whatever is due at nowNs to the socket.
    Flush flushTo(int fd, std::int64_t nowNs);

    std::int64_t nextDueNs() const;
    bool isEmpty() const { return chunks.empty(); }
    // Over capacity the reader pauses: the link's bandwidth-delay product is
    // bounded (capacity / delay), and so is our memory.
    bool isFull() const { return buffered >= capacity; }
    bool hasRoomAgain() const { return buffered <= capacity / 2; }

private:
    struct Chunk
    {
        std::int64_t dueNs = 0;
        std::vector<char> bytes;
        std::size_t sent = 0;
        bool isEnd = false;
    };

    std::int64_t dueFor(std::int64_t nowNs) const;
    std::int64_t dueAfterWire(std::int64_t nowNs, std::size_t size);

    std::int64_t delayNs;
    std::size_t capacity;
    std::int64_t notBeforeNs = 0;
    Wire *wire = nullptr;
    std::size_t buffered = 0;
    std::deque<Chunk> chunks;
};
