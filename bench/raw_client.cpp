// SPDX-License-Identifier: GPL-3.0-or-later
// The floor of the link benchmarks: a blocking client without Qt that
// replays a recorded list of requests over one plain TCP socket and waits
// for each answer (stop-and-wait), checking its CRC and nothing more.
//
//   raw_client HOST PORT FILE [CYCLES]
//
// FILE holds one request per line in hex. Lines before a line "#cycle" are
// sent once (the handshake); the lines after it are sent CYCLES times
// (default 1). An answer is a header of eight bytes (address, function,
// register high and low, sequence, data length) followed by the data and
// the CRC; acknowledgements and refusals (function 0x10, 0x90) are ten bytes.
//
// Prints one JSON line: exchanges, wall time, the longest exchange.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t crcModbus(const uint8_t *p, size_t n)
{
    static uint16_t table[256];
    static bool ready = false;
    if (!ready) {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = uint16_t(i);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
            table[i] = c;
        }
        ready = true;
    }
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i)
        crc = uint16_t((crc >> 8) ^ table[(crc ^ p[i]) & 0xFF]);
    return crc;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

Bytes fromHex(const std::string &s)
{
    Bytes out;
    int hi = -1;
    for (char c : s) {
        const int d = hexDigit(c);
        if (d < 0)
            continue;
        if (hi < 0) {
            hi = d;
        } else {
            out.push_back(uint8_t(hi * 16 + d));
            hi = -1;
        }
    }
    return out;
}

bool readFull(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool writeFull(int fd, const Bytes &b)
{
    size_t done = 0;
    while (done < b.size()) {
        const ssize_t w = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        done += size_t(w);
    }
    return true;
}

/// Sends one request and reads its answer; false when the link fails or the CRC does not match.
bool exchange(int fd, const Bytes &request, Bytes &answer)
{
    if (!writeFull(fd, request))
        return false;
    answer.resize(8);
    if (!readFull(fd, answer.data(), 8))
        return false;
    size_t rest = 2;
    if (answer[1] == 0x03)
        rest = size_t((answer[6] << 8) | answer[7]) + 2;
    answer.resize(8 + rest);
    if (!readFull(fd, answer.data() + 8, rest))
        return false;
    const uint16_t crc = crcModbus(answer.data(), answer.size() - 2);
    return answer[answer.size() - 2] == (crc & 0xFF) && answer[answer.size() - 1] == (crc >> 8);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: raw_client HOST PORT FILE [CYCLES]\n");
        return 2;
    }
    const long cycles = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 1;
    std::vector<Bytes> once;
    std::vector<Bytes> cycle;
    {
        std::ifstream in(argv[3]);
        if (!in) {
            std::fprintf(stderr, "raw_client: cannot read %s\n", argv[3]);
            return 2;
        }
        bool inCycle = false;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("#cycle", 0) == 0) {
                inCycle = true;
                continue;
            }
            Bytes b = fromHex(line);
            if (b.empty())
                continue;
            (inCycle ? cycle : once).push_back(std::move(b));
        }
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1
        || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("raw_client: connect");
        return 2;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long exchanges = 0;
    long bad = 0;
    double longestUs = 0;
    Bytes answer;
    auto run = [&](const Bytes &request) {
        const auto t0 = Clock::now();
        if (!exchange(fd, request, answer)) {
            if (answer.size() < 8) {
                std::fprintf(stderr, "raw_client: the link failed after %ld exchanges\n", exchanges);
                std::exit(1);
            }
            ++bad;
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (us > longestUs)
            longestUs = us;
        ++exchanges;
    };
    for (const Bytes &r : once)
        run(r);
    for (long c = 0; c < cycles; ++c)
        for (const Bytes &r : cycle)
            run(r);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(fd);
    std::printf("{\"exchanges\": %ld, \"crc_errors\": %ld, \"ms\": %.3f, \"longest_exchange_us\": %.1f}\n",
                exchanges, bad, ms, longestUs);
    return bad == 0 ? 0 : 1;
}
