// bench_delay_proxy: a slow link on loopback for the benchmarks.
//
//   bench_delay_proxy LISTEN_PORT UPSTREAM_PORT [--delay-ms N] [--buffer-mib N]
//                     [--no-handshake-delay]
//
// Listens on 127.0.0.1:LISTEN_PORT and forwards each connection to
// 127.0.0.1:UPSTREAM_PORT, every chunk delayed by N ms (default 20) in each
// direction: a round trip of 2N. Prints one line once it listens; stops on
// SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <malloc.h>

#include "delayproxy.h"

namespace {

bool parsePort(const char *text, std::uint16_t &port)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 1 || value > 65535)
        return false;
    port = std::uint16_t(value);
    return true;
}

bool parseCount(const char *text, long &count)
{
    char *end = nullptr;
    count = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && count >= 0;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_delay_proxy LISTEN_PORT UPSTREAM_PORT [--delay-ms N]"
                         " [--buffer-mib N] [--no-handshake-delay] [--rate-mbit N]\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    DelayProxy::Settings settings;
    if (argc < 3 || !parsePort(argv[1], settings.listenPort) ||
        !parsePort(argv[2], settings.upstreamPort))
        return usage();
    long delayMs = 20;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        long value = 0;
        if (option == "--no-handshake-delay") {
            settings.delayHandshake = false;
        } else if (option == "--delay-ms" && i + 1 < argc && parseCount(argv[++i], value)) {
            delayMs = value;
        } else if (option == "--rate-mbit" && i + 1 < argc && parseCount(argv[++i], value) &&
                   value > 0) {
            settings.downlinkBytesPerSecond = std::int64_t(value) * 1'000'000 / 8;
        } else if (option == "--buffer-mib" && i + 1 < argc && parseCount(argv[++i], value) &&
                   value > 0) {
            settings.lineCapacity = std::size_t(value) << 20;
        } else {
            return usage();
        }
    }
    settings.oneWayDelayNs = std::int64_t(delayMs) * 1'000'000;

    // Chunks come and go by the thousand a second; memory given back to the
    // system and taken again costs a page fault per page, which made the
    // copy into each chunk the proxy's main cost. Keep it in the heap.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);

    DelayProxy proxy(settings);
    if (!proxy.listen()) {
        std::fprintf(stderr, "bench_delay_proxy: %s\n", proxy.errorString().c_str());
        return 1;
    }
    std::printf("bench_delay_proxy: 127.0.0.1:%u -> 127.0.0.1:%u, %ld ms each way\n",
                unsigned(settings.listenPort), unsigned(settings.upstreamPort), delayMs);
    std::fflush(stdout);
    if (!proxy.run()) {
        std::fprintf(stderr, "bench_delay_proxy: %s\n", proxy.errorString().c_str());
        return 1;
    }
    return 0;
}
