// Helper of bench/feed_stream_fanout.sh, in two roles:
//
//   stream_fanout_lines writer ADDRESS PORT CLIENTS
//     The plain baseline: accepts CLIENTS loopback connections, reads each
//     one's request head, answers the same HTTP head as the feed server and
//     then writes one fixed quote line to every client in turn, one write()
//     per line per client, as fast as the clients take them, until SIGTERM or
//     every client has gone.
//
//   stream_fanout_lines reader ADDRESS PORT CLIENTS SECONDS PATH
//     The clients: opens CLIENTS connections, asks each for PATH, lets the
//     lines flow for a second, then counts the lines that all clients receive
//     in SECONDS. Prints "lines/s in total, lines/s per client, the fewest and
//     the most lines of one client, the clients the server closed".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "load_client_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A quote line as the feed server writes one.
const char kLine[] = "Q,QRVX,0,Q,Q,184.200000,184.210000,300,500,20250612093000123\n";

std::atomic<bool> g_stop(false);

void OnStop(int) { g_stop = true; }

sockaddr_in Address(const char* ip, int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    if (inet_pton(AF_INET, ip, &address.sin_addr) != 1) {
        std::fprintf(stderr, "bad address %s\n", ip);
        std::exit(1);
    }
    return address;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the empty line that ends a request head (or the peer stops).
void ReadHead(int fd) {
    std::string head;
    char buffer[512];
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
}

int Writer(const char* ip, int port, int clients) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = Address(ip, port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1024) != 0) {
        std::perror("listen");
        return 1;
    }
    std::vector<int> fds;
    while (static_cast<int>(fds.size()) < clients && !g_stop) {
        pollfd watch = {listener, POLLIN, 0};
        if (::poll(&watch, 1, 200) <= 0) continue;
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        ReadHead(fd);
        if (WriteAll(fd, loadclient::kAnswerHead, loadclient::kAnswerHeadBytes)) fds.push_back(fd);
        else ::close(fd);
    }
    const std::size_t length = sizeof kLine - 1;
    while (!g_stop && !fds.empty()) {
        for (std::size_t i = 0; i < fds.size();) {
            if (WriteAll(fds[i], kLine, length)) {
                ++i;
                continue;
            }
            ::close(fds[i]);
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (int fd : fds) ::close(fd);
    ::close(listener);
    return 0;
}

int Reader(const char* ip, int port, int clients, double seconds, const char* path) {
    const sockaddr_in address = Address(ip, port);
    const std::string request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
    const int poller = ::epoll_create1(0);
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            !WriteAll(fd, request.data(), request.size())) {
            std::perror("connect");
            return 1;
        }
        epoll_event event = {};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<unsigned int>(i);
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
        fds.push_back(fd);
    }
    std::vector<unsigned long long> lines(fds.size(), 0);
    std::vector<char> buffer(1 << 20);
    std::vector<epoll_event> events(fds.size());
    std::size_t closed = 0;
    bool counting = false;
    const Clock::time_point warm = Clock::now() + std::chrono::seconds(1);
    Clock::time_point start = warm;
    Clock::time_point end = warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (!counting && now >= warm) {
            counting = true;
            start = now;
            end = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            std::fill(lines.begin(), lines.end(), 0);
        }
        if (counting && now >= end) break;
        const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
        for (int k = 0; k < ready; ++k) {
            const unsigned int i = events[k].data.u32;
            const ssize_t n = ::recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::epoll_ctl(poller, EPOLL_CTL_DEL, fds[i], nullptr);
                    ++closed;
                }
                continue;
            }
            lines[i] += static_cast<unsigned long long>(std::count(buffer.data(), buffer.data() + n, '\n'));
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    unsigned long long total = 0;
    for (unsigned long long n : lines) total += n;
    const auto range = std::minmax_element(lines.begin(), lines.end());
    std::printf("%.0f %.0f %llu %llu %zu\n", total / elapsed, total / elapsed / clients, *range.first, *range.second,
                closed);
    for (int fd : fds) ::close(fd);
    ::close(poller);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, OnStop);
    std::signal(SIGINT, OnStop);
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 5 && std::strcmp(argv[1], "writer") == 0)
        return Writer(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 7 && std::strcmp(argv[1], "reader") == 0)
        return Reader(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]), argv[6]);
    std::fputs("usage: stream_fanout_lines writer ADDRESS PORT CLIENTS\n"
               "       stream_fanout_lines reader ADDRESS PORT CLIENTS SECONDS PATH\n",
               stderr);
    return 1;
}
