// How many HTTP connections the feed server holds: the open-file limit, and
// the limit its web server is given.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ConnectionLimit.h"
#include "WebServer.h"

namespace {

using namespace std::chrono_literals;

TEST(ConnectionLimit, ConnectionsFitBesideTheProgramsOwnDescriptors) {
    struct Case {
        unsigned int wanted;
        unsigned long openFiles;
        unsigned int expected;
    };
    const Case cases[] = {
        {10000, 1048576, 10000},  // plenty of descriptors: as many as wanted
        {10000, 20000, 10000},
        {10000, 10000, 9872},     // 64 of the program's own, 64 being turned away
        {10000, 1024, 896},
        {10000, 128, 1},          // never none
        {10000, 0, 1},
        {5, 1024, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ConnectionsWithinOpenFiles(c.wanted, c.openFiles)) << c.openFiles;
}

TEST(ConnectionLimit, OpenFileLimitIsRaisedToTheHardLimit) {
    rlimit before = {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
    if (before.rlim_max != RLIM_INFINITY && before.rlim_cur > 64) {
        rlimit lowered = before;
        lowered.rlim_cur = 64;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
    }
    const unsigned long raised = RaiseOpenFileLimit();
    rlimit after = {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &after));
    EXPECT_EQ(after.rlim_cur, raised);
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(before.rlim_max, after.rlim_cur);
    }
}

int Connect(unsigned short port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    timeval bound{15, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address));
    return s;
}

// Everything until the server closes; empty when it closed without a byte.
std::string ReadAll(int s, bool* closed) {
    std::string all;
    char buffer[1024];
    ssize_t n;
    while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    *closed = n == 0 || errno == ECONNRESET;
    return all;
}

bool WaitFor(const WebServer& server, unsigned int open) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.open_connections() != open) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ConnectionLimit, WebServerServesTheConnectionsItWasGiven) {
    WebServer server(FeedTimings(), 1);
    EXPECT_EQ(1u, server.connection_limit());
    server.set_listening_ip("127.0.0.1");
    server.set_listening_port(0);
    server.start_async();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((!server.is_running() || server.get_listening_port() == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const unsigned short port = static_cast<unsigned short>(server.get_listening_port());

    // The one place is taken by a client that is still sending its request.
    const int first = Connect(port);
    send(first, "GET /nowhere", 12, MSG_NOSIGNAL);
    ASSERT_TRUE(WaitFor(server, 1));
    const int second = Connect(port);
    bool closed = false;
    EXPECT_EQ("", ReadAll(second, &closed));
    EXPECT_TRUE(closed) << "a connection past the limit is closed at once";
    close(second);

    send(first, " HTTP/1.0\r\n\r\n", 13, MSG_NOSIGNAL);
    EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n0,Invalid request, please try again.\n",
              ReadAll(first, &closed));
    close(first);
    // As the program's Stop does: the connection threads end before the
    // server object goes.
    server.clear();
}

}  // namespace
