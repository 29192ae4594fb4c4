/*
 * Queues chunks with a due time stamped on arrival and sends them from the front of the deque
 * only, so nothing overtakes what came before it. The caller supplies the time, which must come
 * from one clock that never runs backwards.
 */
#include "delayline.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <sys/socket.h>

DelayLine::DelayLine(std::int64_t delayNs, std::size_t capacity)
    : delayNs(delayNs)
    , capacity(capacity)
{}

std::int64_t DelayLine::dueFor(std::int64_t nowNs) const
{
    // Later arrivals never get an earlier due time, so the order holds.
    return std::max(nowNs + delayNs, notBeforeNs);
}

// Each call books wire time. At 8 ns a byte, 1000 bytes arriving at 5000 on a wire busy until 9000
// occupy it until 17000 and are due at 17000 plus the delay.
std::int64_t DelayLine::dueAfterWire(std::int64_t nowNs, std::size_t size)
{
    if (!wire)
        return dueFor(nowNs);
    // The wire's free time only grows, so the order still holds.
    wire->freeAtNs = std::max(nowNs, wire->freeAtNs) + std::int64_t(double(size) * wire->nsPerByte);
    return std::max(wire->freeAtNs + delayNs, notBeforeNs);
}

void DelayLine::push(std::int64_t nowNs, const char *data, std::size_t size)
{
    Chunk chunk;
    chunk.dueNs = dueAfterWire(nowNs, size);
    chunk.bytes.assign(data, data + size);
    buffered += size;
    chunks.push_back(std::move(chunk));
}

void DelayLine::pushEnd(std::int64_t nowNs)
{
    Chunk chunk;
    // The end takes no wire time, so its stamp may be earlier than that of the last bytes.
    chunk.dueNs = dueFor(nowNs);
    chunk.isEnd = true;
    chunks.push_back(std::move(chunk));
}

DelayLine::Flush DelayLine::flushTo(int fd, std::int64_t nowNs)
{
    while (!chunks.empty()) {
        Chunk &head = chunks.front();
        if (head.dueNs > nowNs)
            return Flush::Waiting;
        if (head.isEnd) {
            chunks.pop_front();
            ::shutdown(fd, SHUT_WR);
            return Flush::Ended;
        }
        const ssize_t n =
            ::send(fd, head.bytes.data() + head.sent, head.bytes.size() - head.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Flush::Blocked;
            return Flush::Failed;
        }
        // After a partial send the chunk stays at the front and the next send resumes at this
        // offset.
        head.sent += std::size_t(n);
        buffered -= std::size_t(n);
        if (head.sent == head.bytes.size())
            chunks.pop_front();
    }
    return Flush::Empty;
}

std::int64_t DelayLine::nextDueNs() const
{
    return chunks.empty() ? LLONG_MAX : chunks.front().dueNs;
}
