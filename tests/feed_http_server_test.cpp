// The HTTP layer over real loopback sockets: the fixed head, one request per
// connection, the request time limit, and failures that stay inside their
// connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <memory>

#include "server_http_streaming.h"

namespace {

using namespace std::chrono_literals;

// Every answer the tests expect begins with this head, before anything the handler writes.
const std::string kHead = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";

// A server on loopback that counts requests and finished connections and hands each request to a
// test-supplied handler.
class TestServer : public dlib::server_http_streaming<> {
public:
    using Handler = std::function<void(const incoming_things&, std::ostream&)>;

    // Port 0 lets the system pick a free port. `start_async` returns at once, so `Port` has to
    // wait for the assignment.
    TestServer(std::chrono::milliseconds timeLimit, Handler handler,
               const HttpRequestLimits& limits = HttpRequestLimits(),
               const HttpConnectionLimits& connections = HttpConnectionLimits())
        : server_http_streaming(timeLimit, limits, connections), m_handler(std::move(handler)) {
        set_listening_ip("127.0.0.1");
        set_listening_port(0);
        start_async();
    }
    // Stops the server while this class's members still exist, because the overridden callbacks
    // run on server threads and use them.
    ~TestServer() override { clear(); }

    // The listener picks its port on the server's own thread.
    unsigned short Port() {
        std::unique_lock<std::mutex> lock(m_portMutex);
        // Waits at most 10 s for `on_listening_port_assigned`, so a server that never listens
        // cannot hang the test.
        m_portAssigned.wait_for(lock, 10s, [this] { return m_portReady; });
        return static_cast<unsigned short>(get_listening_port());
    }
    int Requests() const { return m_requests.load(); }
    // Waits (bounded) until `count` connections are open.
    bool WaitForOpenConnections(unsigned int count) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Polls every millisecond, because nothing here is notified when `open_connections`
        // changes.
        while (open_connections() != count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Waits (bounded) until `count` connections have been served to their
    // end, their graceful close included.
    bool WaitForEndedConnections(int count) {
        // `m_ended` grows only after the base class's `on_connect` returns, which is after the
        // connection's whole handling.
        std::unique_lock<std::mutex> lock(m_endedMutex);
        return m_connectionEnded.wait_for(lock, 10s, [&] { return m_ended >= count; });
    }

private:
    void on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip, const std::string& local_ip,
                    unsigned short foreign_port, unsigned short local_port, dlib::uint64 id) override {
        // The base class reads the request, writes the answer and closes. Counting after it
        // returns marks the end of the connection, not just of the handler.
        server_http_streaming::on_connect(in, out, foreign_ip, local_ip, foreign_port, local_port, id);
        std::lock_guard<std::mutex> lock(m_endedMutex);
        ++m_ended;
        m_connectionEnded.notify_all();
    }

    void on_listening_port_assigned() override {
        std::lock_guard<std::mutex> lock(m_portMutex);
        m_portReady = true;
        m_portAssigned.notify_all();
    }

    // Runs on connection threads, which is why `m_requests` is atomic.
    void on_request(const incoming_things& request, std::ostream& out) override {
        ++m_requests;
        m_handler(request, out);
    }

    Handler m_handler;
    std::atomic<int> m_requests{0};
    std::mutex m_portMutex;
    std::condition_variable m_portAssigned;
    bool m_portReady = false;
    std::mutex m_endedMutex;
    std::condition_variable m_connectionEnded;
    int m_ended = 0;  // guarded by m_endedMutex
};

// Prints the method, the path and the body size. Empty fields show up as doubled spaces, for
// example `NONSENSE  body=0`.
void EchoPath(const TestServer::incoming_things& request, std::ostream& out) {
    out << request.request_type << " " << request.path << " body=" << request.body.size() << "\n";
}

// A blocking client socket whose reads give up after a bound, so no test hangs.
class Client {
public:
    explicit Client(unsigned short port) {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        // A 15 s receive timeout makes `recv` fail instead of blocking, so a server that never
        // answers ends the read.
        timeval bound{15, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Tests check `Connected()` rather than failing here.
        m_connected = ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Client() { Close(); }

    bool Connected() const { return m_connected; }
    // `MSG_NOSIGNAL` makes a send to a closed peer return an error instead of raising SIGPIPE.
    void Send(const std::string& bytes) { ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Half-closes: the server sees the end of the stream but can still send its answer.
    void ShutdownSending() { ::shutdown(m_socket, SHUT_WR); }
    void Close() {
        if (m_socket >= 0) ::close(m_socket);
        m_socket = -1;
    }

    // Stops early on close, error or the 15 s timeout, and returns only the bytes actually
    // received.
    std::string ReadExactly(std::size_t count) {
        std::string received(count, '\0');
        std::size_t have = 0;
        while (have < count) {
            const ssize_t n = ::recv(m_socket, &received[have], count - have, 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        received.resize(have);
        return received;
    }

    // Everything until the server closes; `closed` tells whether it did so
    // before the read bound.
    std::string ReadAll(bool* closed = nullptr) {
        std::string received;
        char buffer[4096];
        for (;;) {
            // `recv` returns 0 on an orderly close and -1 on timeout or error.
            const ssize_t n = ::recv(m_socket, buffer, sizeof(buffer), 0);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // A reset also counts as closed. A timeout leaves `closed` false, which tells a server
            // that closed apart from one that only went quiet.
            if (closed) *closed = (n == 0 || errno == ECONNRESET);
            return received;
        }
    }

private:
    int m_socket = -1;
    bool m_connected = false;
};

// Opens one connection, sends the whole request and returns everything up to the close.
std::string Exchange(unsigned short port, const std::string& request) {
    Client client(port);
    EXPECT_TRUE(client.Connected());
    client.Send(request);
    return client.ReadAll();
}

TEST(HttpServer, EveryAnswerStartsWithTheFixedHead) {
    TestServer server(5s, EchoPath);
    EXPECT_EQ(kHead + "GET /quoteData?symbol=IBM&field=2 body=0\n",
              Exchange(server.Port(), "GET /quoteData?symbol=IBM&field=2 HTTP/1.0\r\nHost: x\r\n\r\n"));
    // An unknown method and protocol are still handed to the handler as written.
    EXPECT_EQ(kHead + "NONSENSE * body=0\n", Exchange(server.Port(), "NONSENSE * HTTP/9\r\n\r\n"));
}

TEST(HttpServer, RequestLineOfOneWordIsAnsweredOnceTheClientStopsSending) {
    // The second word is looked for across line ends, so the request is only
    // complete when the client half-closes.
    TestServer server(5s, EchoPath);
    Client client(server.Port());
    client.Send("NONSENSE\r\n\r\n");
    client.ShutdownSending();
    // Method `NONSENSE` and an empty path give two spaces before `body=0`.
    EXPECT_EQ(kHead + "NONSENSE  body=0\n", client.ReadAll());
}

// With no bytes at all, the handler still runs once, on an empty method and path.
TEST(HttpServer, ClientHalfClosingBeforeAnyByteIsAnsweredFromAnEmptyRequest) {
    TestServer server(5s, EchoPath);
    Client client(server.Port());
    client.ShutdownSending();
    bool closed = false;
    EXPECT_EQ(kHead + "  body=0\n", client.ReadAll(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(1, server.Requests());
}

// The end of an answer: every byte, then the end of the connection, while
// the client still holds its own end; the server's connection then ends once
// the client closes (although the graceful close time-out is far off), or
// after that time-out while the client keeps its end open.
TEST(HttpServer, AnswerArrivesWholeThenItsEndAndTheConnectionEndsOnTheClientsCloseOrAfterTheTimeOut) {
    // More than the socket buffers hold, so that the end is sent while most
    // of the answer is still on its way.
    const std::string body(8 * 1024 * 1024, 'q');
    const auto writeBody = [&](const TestServer::incoming_things&, std::ostream& out) { out << body; };
    for (const bool clientCloses : {true, false}) {
        SCOPED_TRACE(clientCloses ? "client closes" : "client keeps its end open");
        TestServer server(5s, writeBody);
        // The timeout is in milliseconds: 60 s, far beyond the test, when the client closes, and
        // 100 ms when it keeps its end open.
        server.set_graceful_close_timeout(clientCloses ? 60000 : 100);
        Client client(server.Port());
        client.Send("GET /big HTTP/1.0\r\n\r\n");
        bool closed = false;
        const std::string answer = client.ReadAll(&closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(kHead.size() + body.size(), answer.size());
        EXPECT_TRUE(answer == kHead + body);
        // Only in the closing case does the client release its end. Ending then shows the server
        // does not wait out the 60 s.
        if (clientCloses) client.Close();
        EXPECT_TRUE(server.WaitForEndedConnections(1));
    }
}

TEST(HttpServer, AddressesOfTheConnectionAreInTheRecord) {
    TestServer server(5s, [](const TestServer::incoming_things& r, std::ostream& out) {
        // The client's port varies, so only whether it is nonzero is printed.
        out << r.foreign_ip << " " << r.local_ip << " " << r.local_port << " " << (r.foreign_port != 0);
    });
    EXPECT_EQ(kHead + "127.0.0.1 127.0.0.1 " + std::to_string(server.Port()) + " 1",
              Exchange(server.Port(), "GET / HTTP/1.0\r\n\r\n"));
}

// Two requests sent together give one answer for the first, then the close. The second is never
// handled.
TEST(HttpServer, OneRequestPerConnection) {
    TestServer server(5s, EchoPath);
    Client client(server.Port());
    client.Send("GET /first HTTP/1.0\r\n\r\nGET /second HTTP/1.0\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(kHead + "GET /first body=0\n", client.ReadAll(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(1, server.Requests());
}

TEST(HttpServer, ClientClosingAtOnceStillReachesTheHandlerWithEmptyRequest) {
    std::mutex mutex;
    std::condition_variable handled;
    bool done = false;
    std::string path = "unset";
    // The handler records the path under the mutex, so the test thread can wait for it with a
    // bound.
    TestServer server(5s, [&](const TestServer::incoming_things& r, std::ostream&) {
        std::lock_guard<std::mutex> lock(mutex);
        path = r.path;
        done = true;
        handled.notify_all();
    });
    {
        Client client(server.Port());
        ASSERT_TRUE(client.Connected());
    }
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(handled.wait_for(lock, 10s, [&] { return done; }));
    EXPECT_EQ("", path);
}

// With nothing sent, the 200 ms limit closes the connection with no head at all, and the handler
// never runs.
TEST(HttpServer, SilentClientIsDisconnectedAfterTheTimeLimitWithoutAnswer) {
    TestServer server(200ms, EchoPath);
    Client client(server.Port());
    bool closed = false;
    EXPECT_EQ("", client.ReadAll(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(0, server.Requests());
}

// A head that never ends is cut at the same limit, unanswered.
TEST(HttpServer, SlowClientThatNeverEndsItsHeadIsDisconnected) {
    TestServer server(200ms, EchoPath);
    Client client(server.Port());
    client.Send("GET /quoteStream?symbol=IBM HTTP/1.0\r\nHost: x\r\n");
    bool closed = false;
    EXPECT_EQ("", client.ReadAll(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(0, server.Requests());
}

// An announced body that does not arrive is also cut at the limit, and the handler is not called.
TEST(HttpServer, BodyThatNeverArrivesIsBoundedByTheTimeLimit) {
    TestServer server(200ms, EchoPath);
    Client client(server.Port());
    client.Send("POST /x HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc");
    bool closed = false;
    EXPECT_EQ("", client.ReadAll(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(0, server.Requests());
}

// The limit bounds only the reading of the request. The handler's 300 ms of work still reaches the
// client.
TEST(HttpServer, TimeLimitDoesNotCutAnAnswerThatTakesLonger) {
    TestServer server(100ms, [](const TestServer::incoming_things&, std::ostream& out) {
        std::this_thread::sleep_for(300ms);
        out << "late\n";
    });
    EXPECT_EQ(kHead + "late\n", Exchange(server.Port(), "GET /x HTTP/1.0\r\n\r\n"));
}

// A refused length still reaches the handler, with the path kept and an empty body.
TEST(HttpServer, HugeContentLengthIsAnsweredWithoutBody) {
    TestServer server(5s, EchoPath);
    EXPECT_EQ(kHead + "POST /x?a=1 body=0\n",
              Exchange(server.Port(), "POST /x?a=1 HTTP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\nabc"));
    EXPECT_EQ(kHead + "POST /x body=0\n",
              Exchange(server.Port(), "POST /x HTTP/1.0\r\nContent-Length: 1048577\r\n\r\nabc"));
}

// The overlong request line reaches the handler as an empty method and path. The request with 50
// headers keeps its path.
TEST(HttpServer, OverlongLineAndManyHeadersAreAnswered) {
    HttpRequestLimits limits;
    limits.maxLineBytes = 128;
    limits.maxHeaderLines = 4;
    TestServer server(5s, EchoPath, limits);
    EXPECT_EQ(kHead + "  body=0\n",
              Exchange(server.Port(), "GET /" + std::string(500, 'a') + " HTTP/1.0\r\n\r\n"));
    std::string many = "GET /m HTTP/1.0\r\n";
    for (int i = 0; i < 50; ++i) many += "H" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(kHead + "GET /m body=0\n", Exchange(server.Port(), many + "\r\n"));
}

TEST(HttpServer, FailureInOneConnectionEndsThatConnectionOnly) {
    // A standard exception, a bad_alloc and a thrown int each stop the answer after `partial`. The
    // connection ends with the head already sent.
    TestServer server(5s, [](const TestServer::incoming_things& r, std::ostream& out) {
        out << "partial\n";
        if (r.path == "/throw") throw std::runtime_error("handler failed");
        if (r.path == "/nomemory") throw std::bad_alloc();
        if (r.path == "/int") throw 7;
        out << "whole\n";
    });
    for (const char* path : {"/throw", "/nomemory", "/int"}) {
        const std::string answer = Exchange(server.Port(), std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(0u, answer.find(kHead)) << path;
        EXPECT_EQ(std::string::npos, answer.find("whole")) << path;
    }
    // The server still serves a later request normally after the three failures.
    EXPECT_EQ(kHead + "partial\nwhole\n", Exchange(server.Port(), "GET /fine HTTP/1.0\r\n\r\n"));
}

TEST(HttpServer, WritingToAClientThatHasGoneAwayFailsTheStreamOnly) {
    std::mutex mutex;
    std::condition_variable changed;
    bool clientGone = false;
    bool writerDone = false;
    bool writeFailed = false;
    // The handler waits until the client has closed, then writes up to 100000 one-KiB lines,
    // flushing each. It stops at the first failure, seen as the stream no longer being good.
    TestServer server(5s, [&](const TestServer::incoming_things& r, std::ostream& out) {
        if (r.path != "/stream") {
            out << "ok\n";
            return;
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, 10s, [&] { return clientGone; });
        }
        const std::string line(1024, 'x');
        bool failed = false;
        for (int i = 0; i < 100000 && !failed; ++i) {
            out << line << '\n';
            out.flush();
            failed = !out.good();
        }
        std::lock_guard<std::mutex> lock(mutex);
        writeFailed = failed;
        writerDone = true;
        changed.notify_all();
    });
    {
        Client client(server.Port());
        client.Send("GET /stream HTTP/1.0\r\n\r\n");
        // The head is written before the handler waits, so once it is here
        // the request has been read.
        ASSERT_EQ(kHead, client.ReadExactly(kHead.size()));
        // Closing the socket with unread data pending can make later writes fail rather than fill
        // buffers.
        client.Close();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        clientGone = true;
        changed.notify_all();
    }
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return writerDone; }));
    // The write failure shows only in the stream's state. The next exchange proves the server
    // itself goes on.
    EXPECT_TRUE(writeFailed);
    lock.unlock();
    EXPECT_EQ(kHead + "ok\n", Exchange(server.Port(), "GET /after HTTP/1.0\r\n\r\n"));
}

TEST(HttpServer, DestroyingTheServerEndsWaitingConnections) {
    // The 30 s limit means only destruction can end these two connections quickly: one sends
    // nothing and one sends half a head.
    auto server = std::make_unique<TestServer>(30s, EchoPath);
    Client silent(server->Port());
    Client slow(server->Port());
    slow.Send("GET /x HTTP/1.0\r\n");
    std::this_thread::sleep_for(50ms);  // let both connections reach their reads
    const auto started = std::chrono::steady_clock::now();
    // Destroying the server must end both waiting connections well inside the 20 s bound.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// A handler that holds its connection (as a quote stream does) until released.
class Gate {
public:
    // Writes and flushes `held` first, so the client knows the handler is running before it
    // blocks. It waits at most 20 s.
    void Hold(std::ostream& out) {
        out << "held\n";
        out.flush();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, 20s, [this] { return m_bOpen; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bOpen = false;
};

TEST(HttpServer, ConnectionsPastTheLimitAreClosedAtOnceUnanswered) {
    Gate gate;
    HttpConnectionLimits connections;
    connections.maxConnections = 3;
    // Requests for `/hold` keep their connection open until the gate opens, filling all three
    // places.
    TestServer server(10s, [&](const TestServer::incoming_things& r, std::ostream& out) {
        if (r.path == "/hold") gate.Hold(out);
        else out << "ok\n";
    }, HttpRequestLimits(), connections);
    EXPECT_EQ(3u, server.connection_limit());

    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.emplace_back(new Client(server.Port()));
        held.back()->Send("GET /hold HTTP/1.0\r\n\r\n");
        // Reading the head plus `held` (5 bytes) confirms each held connection has reached its
        // handler.
        ASSERT_EQ(kHead + "held\n", held.back()->ReadExactly(kHead.size() + 5));
    }
    // A fourth is neither served nor left waiting: it is closed at once (its
    // read would otherwise run into the client's 15 s bound).
    for (int i = 0; i < 2; ++i) {
        Client past(server.Port());
        past.Send("GET /x HTTP/1.0\r\n\r\n");
        bool closed = false;
        // Connections past the limit get no bytes and are closed, well before the client's 15 s
        // bound.
        EXPECT_EQ("", past.ReadAll(&closed));
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(3, server.Requests());

    // Once a place is free, the next connection is served.
    gate.Open();
    // Reading each held answer to its end waits for those connections to close, which frees their
    // places.
    for (auto& client : held) client->ReadAll();
    ASSERT_TRUE(server.WaitForOpenConnections(0));
    EXPECT_EQ(kHead + "ok\n", Exchange(server.Port(), "GET /x HTTP/1.0\r\n\r\n"));
}

TEST(HttpServer, SilentConnectionsAreDroppedLongBeforeTheRequestTimeLimit) {
    // The request time limit (30 s) is far beyond the clients' read bound
    // (15 s): only the silent limit can close these in time.
    HttpConnectionLimits connections;
    connections.maxConnections = 2;
    // Connections that send nothing are dropped after 200 ms, even though the request limit is 30
    // s.
    connections.silentTimeLimit = 200ms;
    TestServer server(30s, EchoPath, HttpRequestLimits(), connections);
    {
        Client silent1(server.Port());
        Client silent2(server.Port());
        ASSERT_TRUE(server.WaitForOpenConnections(2));
        bool closed1 = false, closed2 = false;
        EXPECT_EQ("", silent1.ReadAll(&closed1));
        EXPECT_EQ("", silent2.ReadAll(&closed2));
        EXPECT_TRUE(closed1);
        EXPECT_TRUE(closed2);
    }
    // Their places are free again for a client that asks.
    ASSERT_TRUE(server.WaitForOpenConnections(0));
    EXPECT_EQ(kHead + "GET /x body=0\n", Exchange(server.Port(), "GET /x HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(1, server.Requests());
}

TEST(HttpServer, ClientThatHasBegunItsRequestHasTheWholeTimeLimit) {
    HttpConnectionLimits connections;
    connections.silentTimeLimit = 100ms;
    TestServer server(10s, EchoPath, HttpRequestLimits(), connections);
    Client client(server.Port());
    // Sending any byte counts as having begun the request. The 100 ms silent limit then no longer
    // applies, and the 10 s limit does.
    client.Send("GE");
    std::this_thread::sleep_for(300ms);  // past the silent limit, well within the request's
    client.Send("T /slow HTTP/1.0\r\n\r\n");
    EXPECT_EQ(kHead + "GET /slow body=0\n", client.ReadAll());
}

}  // namespace
