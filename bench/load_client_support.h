// What the load clients of the bench scripts share: the server's address from
// the command line, the head of the server's answers, a timed request, the
// open-files limit and the resident memory of the process under load.
#ifndef QUORVEX_BENCH_LOAD_CLIENT_SUPPORT_H
#define QUORVEX_BENCH_LOAD_CLIENT_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

namespace loadclient {

// ADDRESS and PORT as given on the command line; false when ADDRESS is no
// IPv4 address.
inline bool ParseAddress(const char* address, const char* port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<unsigned short>(std::atoi(port)));
    return inet_pton(AF_INET, address, &out.sin_addr) == 1;
}

// The head the feed server writes before the body of every answer.
constexpr char kAnswerHead[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
constexpr std::size_t kAnswerHeadBytes = sizeof kAnswerHead - 1;

constexpr std::size_t LineEndsIn(const char* text) {
    std::size_t n = 0;
    for (; *text != 0; ++text) n += *text == '\n' ? 1 : 0;
    return n;
}
// Line ends a client counts before the first line of the body.
constexpr std::size_t kAnswerHeadLines = LineEndsIn(kAnswerHead);

// Connects `fd` to `address` and sends "GET path HTTP/1.0" on it; returns fd,
// or closes it and returns -1 when either fails.
inline int ConnectAndGet(int fd, const sockaddr_in& address, const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A blocking connection to `address` whose sends and receives each give up
// after `bound`, with "GET path HTTP/1.0" sent on it; -1 when the connection
// or the send fails.
inline int OpenGet(const sockaddr_in& address, const std::string& path, std::chrono::seconds bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval each{static_cast<time_t>(bound.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &each, sizeof each);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &each, sizeof each);
    return ConnectAndGet(fd, address, path);
}

// One request for `path`, read until the server closes: the time in ms until
// the whole answer came, or a negative value when it did not come within
// `bound` or has nothing past the head. The answer as far as it came, head
// included, in `answer` (when given).
inline double TimedGet(const sockaddr_in& address, const std::string& path, std::chrono::seconds bound,
                       std::string* answer) {
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    bool complete = false;
    const int fd = OpenGet(address, path, bound);
    if (fd >= 0) {
        char buffer[4096];
        while (std::chrono::steady_clock::now() - start <= bound) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                complete = n == 0;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    if (answer) *answer = got;
    if (!complete || got.size() <= kAnswerHeadBytes) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Raises this process's open-files limit to its hard limit, for programs
// that hold many connections.
inline void RaiseOpenFileLimit() {
    rlimit files = {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}

// VmRSS of process `pid` in KiB; -1 when it cannot be read.
inline long ResidentKib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long kib = -1;
    while (status >> key) {
        if (key == "VmRSS:") status >> kib;
        std::getline(status, key);
    }
    return kib;
}

}  // namespace loadclient

#endif
