/*
 * Forwards TCP connections in one epoll loop, with listen() to be called successfully before
 * run(). Events only accept, read into a DelayLine or clear a blocked flag; the sending happens at
 * the top of the next pass, when run() services each connection, closes the dead ones and sets the
 * timer to the earliest due time. Both sockets of a connection lead to the same Connection object
 * through the map. Failing connections are only marked dead, and their sockets stay open until
 * reapDead().
 */
#include "delayproxy.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr std::size_t readChunk = 256 * 1024;
// Reads per readiness event: one busy sender must not starve the others.
constexpr int readsPerEvent = 8;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

std::int64_t monotonicNs()
{
    timespec now{};
    // The same clock as the timerfd's, because armTimer() hands these times over as absolute ones.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Loopback only, by construction: no address is ever taken from outside.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void tuneSocket(int fd)
{
    // Nagle would hold back small writes (requests, headers) on top of the
    // delay we add.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Closing then sends a reset, not a FIN: the peer must not take a cut
// stream for a complete one.
void resetOnClose(int fd)
{
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

} // namespace

DelayProxy::Direction::Direction(int from, int to, const Settings &settings)
    : from(from)
    , to(to)
    , line(settings.oneWayDelayNs, settings.lineCapacity)
{}

DelayProxy::Connection::Connection(int client, int upstream, const Settings &settings,
                                   DelayLine::Wire *downlink)
    : client(client)
    , upstream(upstream)
    , toUpstream(client, upstream, settings)
    , toClient(upstream, client, settings)
{
    // Only the way to the client is limited in rate, and all connections book time on the same
    // wire.
    if (downlink->nsPerByte > 0)
        toClient.line.sendOver(downlink);
}

DelayProxy::DelayProxy(const Settings &settings)
    : settings(settings)
{
    // For example, 12,500,000 bytes a second gives 80 ns a byte.
    if (settings.downlinkBytesPerSecond > 0)
        downlink.nsPerByte = 1e9 / double(settings.downlinkBytesPerSecond);
}

DelayProxy::~DelayProxy()
{
    // The map holds each connection twice, so only the entry under the client's descriptor is
    // acted on.
    for (auto &entry : connections)
        if (entry.first == entry.second->client)
            abort(*entry.second);
    reapDead();
    for (int fd : {listener, epoll, timer})
        if (fd >= 0)
            ::close(fd);
}

bool DelayProxy::fail(const std::string &what)
{
    // Reads errno, so call it before anything else can change that.
    error = what + ": " + std::strerror(errno);
    return false;
}

bool DelayProxy::listen()
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return fail("socket");
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(settings.listenPort);
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0)
        return fail("bind 127.0.0.1:" + std::to_string(settings.listenPort));
    if (::listen(listener, 128) < 0)
        return fail("listen");
    epoll = epoll_create1(EPOLL_CLOEXEC);
    timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll < 0 || timer < 0)
        return fail("epoll/timerfd");
    for (int fd : {listener, timer}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) < 0)
            return fail("epoll_ctl");
    }
    return true;
}

bool DelayProxy::run()
{
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::vector<epoll_event> events(64);
    while (!stopRequested) {
        const std::int64_t nowNs = monotonicNs();
        std::int64_t nextDueNs = LLONG_MAX;
        // Runs after every wake-up, whatever caused it, since a timer event by itself sends
        // nothing.
        for (auto &entry : connections)
            if (entry.first == entry.second->client)
                nextDueNs = std::min(nextDueNs, service(*entry.second, nowNs));
        // Follows the servicing, which may have just marked connections as finished or failed.
        reapDead();
        if (!armTimer(nextDueNs))
            return fail("timerfd_settime");

        const int count = epoll_wait(epoll, events.data(), int(events.size()), -1);
        if (count < 0) {
            // A signal ends the wait this way, and the loop condition then sees stopRequested.
            if (errno == EINTR)
                continue;
            return fail("epoll_wait");
        }
        const std::int64_t wokeNs = monotonicNs();
        for (int i = 0; i < count; ++i)
            handleEvent(events[i].data.fd, events[i].events, wokeNs);
    }
    return true;
}

void DelayProxy::handleEvent(int fd, std::uint32_t events, std::int64_t nowNs)
{
    if (fd == listener) {
        acceptAll(nowNs);
        return;
    }
    if (fd == timer) {
        // The timer stays readable until its count is read, and would wake the loop again at once.
        std::uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t n = ::read(timer, &expirations, sizeof expirations);
        return;
    }
    const auto found = connections.find(fd);
    // An earlier event of the same batch may have aborted this connection, whose entries remain
    // until reapDead().
    if (found == connections.end() || found->second->dead)
        return;
    Connection &connection = *found->second;
    if (events & EPOLLERR) {
        // A reset or another hard error: the link is gone both ways.
        abort(connection);
        return;
    }
    // Each socket is the source of one direction and the target of the other: a readable client
    // feeds toUpstream, a writable one unblocks toClient.
    const bool isClient = fd == connection.client;
    Direction &reading = isClient ? connection.toUpstream : connection.toClient;
    Direction &writing = isClient ? connection.toClient : connection.toUpstream;
    if (events & EPOLLOUT)
        writing.blocked = false;
    // epoll reports a hang-up even when it was not asked for; reading then fetches the remaining
    // bytes and the end of the stream.
    if ((events & (EPOLLIN | EPOLLHUP)) && !reading.readDone)
        readFrom(connection, reading, nowNs);
}

void DelayProxy::acceptAll(std::int64_t nowNs)
{
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0)
            return; // EAGAIN, or a failed handshake nobody waits for
        // Left blocking for the connect below; tuneSocket() makes it non-blocking before the loop
        // uses it.
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(settings.upstreamPort);
        // A blocking connect on loopback returns at once; a refused one
        // is passed on to the client as a reset.
        if (upstream < 0 ||
            ::connect(upstream, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
            if (upstream >= 0)
                ::close(upstream);
            resetOnClose(client);
            ::close(client);
            continue;
        }
        tuneSocket(client);
        tuneSocket(upstream);
        auto connection = std::make_shared<Connection>(client, upstream, settings, &downlink);
        // The hold is a leaving time, so it covers the extra round trip plus the bytes' own way
        // up: at 20 ms each way, the first request leaves 60 ms after the accept at the earliest.
        if (settings.delayHandshake)
            connection->toUpstream.line.holdUntil(nowNs + 3 * settings.oneWayDelayNs);
        connections[client] = connection;
        connections[upstream] = connection;
        updateInterest(*connection);
    }
}

void DelayProxy::readFrom(Connection &connection, Direction &direction, std::int64_t nowNs)
{
    // One buffer serves all connections, which works because there is a single thread and push()
    // copies the bytes before the next read.
    static std::vector<char> buffer(readChunk);
    // Fullness is checked before each read, so a line can exceed its capacity, but by less than
    // one 256 KiB read.
    for (int i = 0; i < readsPerEvent && !direction.line.isFull(); ++i) {
        const ssize_t n = ::recv(direction.from, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            direction.line.push(nowNs, buffer.data(), std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0) {
            abort(connection);
            return;
        }
        // Zero bytes mean that the sender has finished. Only this direction ends; the other may go
        // on carrying data.
        direction.readDone = true;
        direction.line.pushEnd(nowNs);
        return;
    }
}

std::int64_t DelayProxy::service(Connection &connection, std::int64_t nowNs)
{
    if (connection.dead)
        return LLONG_MAX;
    const std::int64_t upDue = serviceDirection(connection, connection.toUpstream, nowNs);
    const std::int64_t downDue = serviceDirection(connection, connection.toClient, nowNs);
    // Checked again because either direction may have aborted the connection just now.
    if (connection.dead)
        return LLONG_MAX;
    if (connection.toUpstream.ended && connection.toClient.ended) {
        // Both ends have been passed on, so this skips abort() and its reset: the sockets close
        // normally.
        connection.dead = true;
        return LLONG_MAX;
    }
    updateInterest(connection);
    return std::min(upDue, downDue);
}

std::int64_t DelayProxy::serviceDirection(Connection &connection, Direction &direction,
                                          std::int64_t nowNs)
{
    if (direction.ended || direction.blocked)
        return LLONG_MAX;
    switch (direction.line.flushTo(direction.to, nowNs)) {
    case DelayLine::Flush::Failed:
        abort(connection);
        return LLONG_MAX;
    case DelayLine::Flush::Ended:
        direction.ended = true;
        return LLONG_MAX;
    case DelayLine::Flush::Blocked:
        direction.blocked = true;
        break;
    case DelayLine::Flush::Waiting:
    case DelayLine::Flush::Empty:
        break;
    }
    // The two thresholds lie apart so that reading does not toggle with every chunk: with 64 MiB
    // it pauses at 64 and resumes once 32 or less are left.
    if (direction.paused && direction.line.hasRoomAgain())
        direction.paused = false;
    else if (!direction.paused && direction.line.isFull())
        direction.paused = true;
    // A blocked direction waits for EPOLLOUT instead of the timer. Its head is already due, so
    // reporting that time would make the timer fire over and over.
    return direction.blocked ? LLONG_MAX : direction.line.nextDueNs();
}

void DelayProxy::updateInterest(Connection &connection)
{
    const auto wanted = [](const Direction &reading, const Direction &writing) {
        std::uint32_t events = 0;
        if (!reading.readDone && !reading.paused)
            events |= EPOLLIN;
        // Asked for only while blocked, since a socket with room is writable all the time and
        // would keep the loop awake.
        if (writing.blocked && !writing.ended)
            events |= EPOLLOUT;
        return events;
    };
    setInterest(connection.client, wanted(connection.toUpstream, connection.toClient),
                connection.clientEvents);
    setInterest(connection.upstream, wanted(connection.toClient, connection.toUpstream),
                connection.upstreamEvents);
}

// The registered mask mirrors what epoll holds for the descriptor, and 0 means that it is not in
// the set. It decides between adding and modifying, so change it nowhere else.
void DelayProxy::setInterest(int fd, std::uint32_t wanted, std::uint32_t &registered)
{
    if (wanted == registered)
        return;
    epoll_event event{};
    event.data.fd = fd;
    event.events = wanted;
    // A socket we neither read nor wait on leaves the set: epoll would
    // otherwise report its hang-up over and over until the other way ends.
    if (wanted == 0)
        epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    else
        epoll_ctl(epoll, registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
    registered = wanted;
}

// Leaves both descriptors open, so callers further up may still touch the connection in this pass.
void DelayProxy::abort(Connection &connection)
{
    if (connection.dead)
        return;
    resetOnClose(connection.client);
    resetOnClose(connection.upstream);
    connection.dead = true;
}

void DelayProxy::reapDead()
{
    // The sockets close only here, after a whole batch of events: a number
    // freed earlier could be taken by a new connection and receive events
    // meant for the old one.
    for (auto it = connections.begin(); it != connections.end();) {
        if (!it->second->dead) {
            ++it;
            continue;
        }
        ::close(it->first);
        // Each of the two entries closes its own descriptor, and the Connection is freed with the
        // second.
        it = connections.erase(it);
    }
}

bool DelayProxy::armTimer(std::int64_t dueNs)
{
    // Left all zero when nothing is due, which disarms the timer; the zero interval makes it fire
    // once per arming.
    itimerspec due{};
    if (dueNs != LLONG_MAX) {
        // Zero would disarm the timer; a due time in the past fires at once.
        dueNs = std::max<std::int64_t>(dueNs, 1);
        // For example, 1,500,000,000 becomes 1 s and 500,000,000 ns, as the nanosecond part must
        // stay below one second.
        due.it_value.tv_sec = time_t(dueNs / 1'000'000'000);
        due.it_value.tv_nsec = long(dueNs % 1'000'000'000);
    }
    return timerfd_settime(timer, TFD_TIMER_ABSTIME, &due, nullptr) == 0;
}
