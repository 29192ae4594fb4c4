#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "delayline.h"

/// A TCP proxy on 127.0.0.1 that forwards every connection to a port of
/// 127.0.0.1 through two DelayLines: a slow link of the given one-way delay
/// for the benchmarks, without leaving the machine. Single-threaded (epoll,
/// a timerfd for the due times), so it stays far from being the bottleneck.
class DelayProxy
{
public:
    struct Settings
    {
        std::uint16_t listenPort = 0;
        std::uint16_t upstreamPort = 0;
        std::int64_t oneWayDelayNs = 20'000'000;
        std::size_t lineCapacity = 64u << 20;
        // A new connection's first bytes wait one more round trip, as the
        // TCP handshake over the slow link would make them.
        bool delayHandshake = true;
        // The client's downlink in bytes a second, shared by all
        // connections; 0: as fast as loopback.
        std::int64_t downlinkBytesPerSecond = 0;
    };

    explicit DelayProxy(const Settings &settings);
    ~DelayProxy();
    DelayProxy(const DelayProxy &) = delete;
    DelayProxy &operator=(const DelayProxy &) = delete;

    bool listen();
    // Serves until SIGINT or SIGTERM; false on a failure of the proxy itself.
    bool run();
    const std::string &errorString() const { return error; }

private:
    struct Direction
    {
        Direction(int from, int to, const Settings &settings);
        int from;
        int to;
        DelayLine line;
        bool readDone = false;
        bool ended = false;
        bool blocked = false;
        bool paused = false;
    };
    struct Connection
    {
        Connection(int client, int upstream, const Settings &settings, DelayLine::Wire *downlink);
        int client;
        int upstream;
        Direction toUpstream;
        Direction toClient;
        std::uint32_t clientEvents = 0;
        std::uint32_t upstreamEvents = 0;
        bool dead = false;
    };

    bool fail(const std::string &what);
    void acceptAll(std::int64_t nowNs);
    void readFrom(Connection &connection, Direction &direction, std::int64_t nowNs);
    void handleEvent(int fd, std::uint32_t events, std::int64_t nowNs);
    // Sends what is due, pauses or resumes readers; returns the next due time.
    std::int64_t service(Connection &connection, std::int64_t nowNs);
    std::int64_t serviceDirection(Connection &connection, Direction &direction, std::int64_t nowNs);
    void updateInterest(Connection &connection);
    void setInterest(int fd, std::uint32_t wanted, std::uint32_t &registered);
    void abort(Connection &connection);
    void reapDead();
    bool armTimer(std::int64_t dueNs);

    Settings settings;
    DelayLine::Wire downlink;
    int listener = -1;
    int epoll = -1;
    int timer = -1;
    std::unordered_map<int, std::shared_ptr<Connection>> connections; // by either fd
    std::string error;
};
