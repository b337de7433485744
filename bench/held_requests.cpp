// Helper of bench/feed_body_memory.sh: holds many connections that have sent
// an unfinished request, and reads what they cost the server.
//
//   held_requests ADDRESS PORT SERVER_PID COUNT
//
// Rounds of COUNT connections, each held for 3 s (well within the server's
// 10 s to receive a request) and then closed; after a warm-up round like the
// baseline:
// 1. baseline: a request line and a header line, and nothing more (the
//    server waits for the rest of the head);
// 2. announced body: the same request with "Content-Length: 1048576" and the
//    empty line that ends the head, and then no byte of the body.
// Prints the server's resident memory before and while each round holds its
// connections, the memory each round added (MiB, and KiB per connection)
// and the ratio of the two. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "load_client_support.h"

namespace {

const char kPath[] = "/quoteData?symbol=QRVX&field=1";
const auto kHold = std::chrono::seconds(3);
const auto kSettle = std::chrono::seconds(2);

sockaddr_in g_address;

// Opens `count` connections and sends `request` on each; those that failed
// are left out.
std::vector<int> Open(int count, const std::string& request) {
    std::vector<int> open;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&g_address), sizeof g_address) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            continue;
        }
        open.push_back(fd);
    }
    return open;
}

struct Round {
    std::size_t held = 0;
    long rssBefore = -1;
    long rssHolding = -1;
};

Round Hold(int pid, int count, const std::string& request) {
    Round round;
    round.rssBefore = loadclient::ResidentKib(pid);
    const std::vector<int> open = Open(count, request);
    round.held = open.size();
    std::this_thread::sleep_for(kHold);
    round.rssHolding = loadclient::ResidentKib(pid);
    for (int fd : open) ::close(fd);
    std::this_thread::sleep_for(kSettle);  // the server lets the connections go
    return round;
}

void Print(const char* name, const Round& round) {
    const double addedKib = static_cast<double>(round.rssHolding - round.rssBefore);
    std::printf("%s_connections %zu\n%s_rss_kib_before %ld\n%s_rss_kib_holding %ld\n%s_added_mib %.1f\n", name,
                round.held, name, round.rssBefore, name, round.rssHolding, name, addedKib / 1024);
    if (round.held > 0) std::printf("%s_kib_per_connection %.1f\n", name, addedKib / round.held);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: held_requests ADDRESS PORT SERVER_PID COUNT\n", stderr);
        return 1;
    }
    if (!loadclient::ParseAddress(argv[1], argv[2], g_address)) return 1;
    const int pid = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);

    loadclient::RaiseOpenFileLimit();

    const std::string line = std::string("GET ") + kPath + " HTTP/1.0\r\n";
    // A first round that is not counted: the server's threads and allocator
    // arenas for this many connections exist before either measured round.
    const Round warmUp = Hold(pid, count, line + "Host: bench\r\n");
    Print("warm_up", warmUp);
    const Round plain = Hold(pid, count, line + "Host: bench\r\n");
    const Round announced = Hold(pid, count, line + "Host: bench\r\nContent-Length: 1048576\r\n\r\n");
    Print("baseline", plain);
    Print("announced_body", announced);
    const double plainKib = static_cast<double>(plain.rssHolding - plain.rssBefore);
    const double announcedKib = static_cast<double>(announced.rssHolding - announced.rssBefore);
    if (plainKib > 0) std::printf("ratio_announced_to_baseline %.2f\n", announcedKib / plainKib);
    return 0;
}
