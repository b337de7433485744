// The feed server's HTTP/1.0 layer over dlib's threaded iostream server: each
// connection is one request and one streamed answer. The head below is written
// at once, then on_request writes the body for as long as it likes; the body
// ends when on_request returns and the connection closes.
#ifndef QUORVEX_FEED_SERVER_HTTP_STREAMING_H
#define QUORVEX_FEED_SERVER_HTTP_STREAMING_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <exception>
#include <istream>
#include <new>
#include <ostream>
#include <string>

#include <dlib/logger.h>
#include <dlib/server.h>

#include "ClientSocket.h"
#include "ConnectionDeadlines.h"
#include "HttpIncomingThings.h"
#include "HttpRequestReader.h"

// How many connections are served at once, and how long one may stay silent.
struct HttpConnectionLimits {
    // Connections served at once (at least 1). Each holds a thread and a
    // descriptor while it is open; a stream client holds them until it goes.
    unsigned int maxConnections = 10000;
    // A client that has not sent a single byte within this is dropped, well
    // before the whole request's time limit: a connection that sends nothing
    // holds a thread and a place for nothing.
    std::chrono::milliseconds silentTimeLimit{2000};
};

namespace dlib {

template <typename StreamServer = server_iostream>
class server_http_streaming : public StreamServer {
public:
    template <typename Key, typename Value>
    using constmap = HttpConstMap<Key, Value>;
    using incoming_things = HttpIncomingThings;

    // Every answer starts with these bytes, whatever the request.
    static constexpr const char* kResponseHead = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
    // Time a client has to send its request line, headers and body.
    static constexpr std::chrono::milliseconds kDefaultRequestTimeLimit{10000};

    // Threads beyond the connection limit that only close a connection which
    // came past it. dlib's own limit (ours plus these) makes its accept loop
    // wait, which leaves every later client unanswered; with these spare
    // threads a connection past our limit is closed at once instead, and the
    // accept loop waits at most while they close.
    static constexpr unsigned int kTurnAwayThreads = 64;

    explicit server_http_streaming(std::chrono::milliseconds requestTimeLimit = kDefaultRequestTimeLimit,
                                   const HttpRequestLimits& limits = HttpRequestLimits(),
                                   const HttpConnectionLimits& connections = HttpConnectionLimits())
        : m_reader(limits),
          m_requestTimeLimit(requestTimeLimit),
          m_silentTimeLimit(std::min(connections.silentTimeLimit, requestTimeLimit)),
          m_maxConnections(std::max(1u, std::min(connections.maxConnections, INT_MAX - kTurnAwayThreads))),
          m_deadlines([this](unsigned long long id) { this->shutdown_connection(id); }) {
        // Writing to a client that has gone away must fail the write, not end
        // the process.
        std::signal(SIGPIPE, SIG_IGN);
        this->set_max_connections(static_cast<int>(m_maxConnections + kTurnAwayThreads));
    }

    // Closes the listener and every connection and waits for their threads
    // before the deadline thread and the base classes go.
    virtual ~server_http_streaming() { this->clear(); }

    // Connections served at once; one more is closed unanswered.
    unsigned int connection_limit() const { return m_maxConnections; }
    // Connections open now: those served, and any being turned away.
    unsigned int open_connections() const { return m_openConnections.load(); }

protected:
    // Serves the connection, then ends a complete answer here, on the
    // connection's thread: the client reads every byte and then the end of
    // the connection, and it is closed once the client has closed its own
    // end too, or after dlib's graceful close time-out. dlib's own graceful
    // close, which follows, then finds the connection closed and returns at
    // once; done by dlib, it would start its timer thread for every
    // connection. The place among the connections served at once is given
    // back before the wait.
    void on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                    const std::string& local_ip, unsigned short foreign_port, unsigned short local_port,
                    uint64 connection_id) override {
        if (serve_connection(in, out, foreign_ip, local_ip, foreign_port, local_port, connection_id) && out.flush())
            ClientSocket(out).CloseGracefully(static_cast<unsigned int>(this->get_graceful_close_timeout()));
    }

    // Called once per connection, on its thread, after the head was written;
    // everything written to `out` is the body. No other thread may use `out`
    // after this returns.
    virtual void on_request(const incoming_things& request, std::ostream& out) = 0;

    static const logger dlog;

private:
    // Reads one request (within the time limit), writes the head and hands
    // the request to on_request; true once on_request has returned. A failure
    // inside the connection (stream error, allocation failure, anything
    // thrown) ends that connection only. A client that has not finished its
    // request in time, or has sent nothing within the silent time limit, gets
    // no answer; nor does one that comes while the limit of connections is
    // reached.
    bool serve_connection(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                          const std::string& local_ip, unsigned short foreign_port, unsigned short local_port,
                          uint64 connection_id) {
        const ConnectionPlace place(m_openConnections, m_maxConnections);
        try {
            if (!place.Taken()) {
                this->shutdown_connection(connection_id);
                dlog << LWARN << "Connection from " << foreign_ip << ":" << foreign_port << " closed: "
                     << m_maxConnections << " connections are open";
                return false;
            }
            incoming_things request;
            request.foreign_ip = foreign_ip;
            request.foreign_port = foreign_port;
            request.local_ip = local_ip;
            request.local_port = local_port;

            // Waits for the first byte (it stays in the stream for the reader)
            // under the short deadline; the whole request then has until its
            // time limit, counted from the connection's start.
            const ConnectionDeadlines::Clock::time_point opened = ConnectionDeadlines::Clock::now();
            m_deadlines.Arm(connection_id, opened + m_silentTimeLimit);
            // A client that closes without sending anything (some load tools
            // open such a connection after every answer that ends with the
            // close) is seen as ended here: the reader then does not ask the
            // socket a second time.
            if (in.good() && in.rdbuf()->sgetc() == std::char_traits<char>::eof()) in.setstate(std::ios::eofbit);
            if (!m_deadlines.Disarm(connection_id)) {
                dlog << LWARN << "Connection from " << foreign_ip << ":" << foreign_port
                     << " sent nothing in time; connection closed";
                return false;
            }
            m_deadlines.Arm(connection_id, opened + m_requestTimeLimit);
            m_reader.Read(in, request);
            if (!m_deadlines.Disarm(connection_id)) {
                dlog << LWARN << "Request from " << foreign_ip << ":" << foreign_port
                     << " not received in time; connection closed";
                return false;
            }

            out << kResponseHead;
            out.flush();
            on_request(request, out);
            return true;
        } catch (const std::bad_alloc&) {
            m_deadlines.Disarm(connection_id);
            dlog << LERROR << "We ran out of memory in server_http::on_connect()";
        } catch (const std::exception& e) {
            m_deadlines.Disarm(connection_id);
            dlog << LERROR << "Connection from " << foreign_ip << " ended by a failure: " << e.what();
        } catch (...) {
            m_deadlines.Disarm(connection_id);
            dlog << LERROR << "Connection from " << foreign_ip << " ended by an unknown failure";
        }
        return false;
    }

    // One place among the connections served at once, given back when the
    // connection ends.
    class ConnectionPlace {
    public:
        ConnectionPlace(std::atomic<unsigned int>& open, unsigned int limit)
            : m_open(open), m_bTaken(++m_open <= limit) {}
        ~ConnectionPlace() { --m_open; }
        ConnectionPlace(const ConnectionPlace&) = delete;
        ConnectionPlace& operator=(const ConnectionPlace&) = delete;
        bool Taken() const { return m_bTaken; }

    private:
        std::atomic<unsigned int>& m_open;
        const bool m_bTaken;
    };

    HttpRequestReader m_reader;
    std::chrono::milliseconds m_requestTimeLimit;
    std::chrono::milliseconds m_silentTimeLimit;
    const unsigned int m_maxConnections;
    std::atomic<unsigned int> m_openConnections{0};
    ConnectionDeadlines m_deadlines;
};

template <typename StreamServer>
const logger server_http_streaming<StreamServer>::dlog("dlib.server");

}  // namespace dlib

#endif
