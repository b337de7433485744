// The feed server's HTTP/1.0 layer over dlib's threaded iostream server: each
// connection is one request and one streamed answer. The head below is written
// at once, then on_request writes the body for as long as it likes; the body
// ends when on_request returns and the connection closes.
#ifndef QUORVEX_FEED_SERVER_HTTP_STREAMING_H
#define QUORVEX_FEED_SERVER_HTTP_STREAMING_H

#include <chrono>
#include <csignal>
#include <exception>
#include <istream>
#include <new>
#include <ostream>
#include <string>

#include <dlib/logger.h>
#include <dlib/server.h>

#include "ConnectionDeadlines.h"
#include "HttpIncomingThings.h"
#include "HttpRequestReader.h"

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

    explicit server_http_streaming(std::chrono::milliseconds requestTimeLimit = kDefaultRequestTimeLimit,
                                   const HttpRequestLimits& limits = HttpRequestLimits())
        : m_reader(limits),
          m_requestTimeLimit(requestTimeLimit),
          m_deadlines([this](unsigned long long id) { this->shutdown_connection(id); }) {
        // Writing to a client that has gone away must fail the write, not end
        // the process.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // Closes the listener and every connection and waits for their threads
    // before the deadline thread and the base classes go.
    virtual ~server_http_streaming() { this->clear(); }

protected:
    // Reads one request (within the time limit), writes the head and hands
    // the request to on_request. A failure inside the connection (stream
    // error, allocation failure, anything thrown) ends that connection only.
    // A client that has not finished its request in time gets no answer.
    void on_connect(std::istream& in, std::ostream& out, const std::string& foreign_ip,
                    const std::string& local_ip, unsigned short foreign_port, unsigned short local_port,
                    uint64 connection_id) override {
        try {
            incoming_things request;
            request.foreign_ip = foreign_ip;
            request.foreign_port = foreign_port;
            request.local_ip = local_ip;
            request.local_port = local_port;

            m_deadlines.Arm(connection_id, ConnectionDeadlines::Clock::now() + m_requestTimeLimit);
            m_reader.Read(in, request);
            if (!m_deadlines.Disarm(connection_id)) {
                dlog << LWARN << "Request from " << foreign_ip << ":" << foreign_port
                     << " not received in time; connection closed";
                return;
            }

            out << kResponseHead;
            out.flush();
            on_request(request, out);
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
    }

    // Called once per connection, on its thread, after the head was written;
    // everything written to `out` is the body. No other thread may use `out`
    // after this returns.
    virtual void on_request(const incoming_things& request, std::ostream& out) = 0;

    static const logger dlog;

private:
    HttpRequestReader m_reader;
    std::chrono::milliseconds m_requestTimeLimit;
    ConnectionDeadlines m_deadlines;
};

template <typename StreamServer>
const logger server_http_streaming<StreamServer>::dlog("dlib.server");

}  // namespace dlib

#endif
