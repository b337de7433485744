// Plain HTTP/1.0 clients over loopback for the feed server's tests. Every
// read gives up after a bound, so no test hangs on a server that is stuck.
#ifndef QUORVEX_FEED_TEST_CLIENT_H
#define QUORVEX_FEED_TEST_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace feedtest {

const char kHead[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";

class HttpClient {
public:
    // receiveBuffer > 0 shrinks the socket's receive buffer (a client that
    // stops reading then stalls its server quickly); maxSegment > 0 shrinks
    // the segments the server may send, and with them the send buffer the
    // server's system gives the connection (it then stalls sooner still).
    explicit HttpClient(unsigned short port, int receiveBuffer = 0, unsigned int readBoundMs = 15000,
                        int maxSegment = 0) {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (maxSegment > 0) ::setsockopt(m_socket, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
        timeval bound{static_cast<time_t>(readBoundMs / 1000), static_cast<suseconds_t>(readBoundMs % 1000) * 1000};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        m_bConnected = ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~HttpClient() { Close(); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool Connected() const { return m_bConnected; }

    bool Get(const std::string& path) { return Send("GET " + path + " HTTP/1.0\r\n\r\n"); }

    // The bytes as they stand, for requests that Get cannot write.
    bool Send(const std::string& bytes) {
        return ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Everything up to the end of the connection (or the read bound).
    std::string ReadAll() {
        std::string all = m_pending;
        m_pending.clear();
        char buffer[8192];
        ssize_t n;
        while ((n = ::recv(m_socket, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }

    // One line with its "\n"; empty at the end of the connection or the bound.
    std::string ReadLine() {
        while (true) {
            const std::string::size_type end = m_pending.find('\n');
            if (end != std::string::npos) {
                std::string line = m_pending.substr(0, end + 1);
                m_pending.erase(0, end + 1);
                return line;
            }
            char buffer[4096];
            const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (n <= 0) return std::string();
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The response head, as a line-reading client sees it.
    bool ReadHead() {
        std::string head;
        for (int i = 0; i < 3; ++i) head += ReadLine();
        return head == kHead;
    }

    void Close() {
        if (m_socket >= 0) ::close(m_socket);
        m_socket = -1;
    }

private:
    int m_socket = -1;
    bool m_bConnected = false;
    std::string m_pending;
};

// One request, the whole answer.
inline std::string HttpGet(unsigned short port, const std::string& path) {
    HttpClient client(port);
    if (!client.Connected() || !client.Get(path)) return std::string();
    return client.ReadAll();
}

}  // namespace feedtest

#endif
