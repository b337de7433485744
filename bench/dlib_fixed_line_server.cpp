// Baseline for bench/feed_wrk.sh: dlib's own HTTP server answering every
// request with one fixed quote line, on the same threaded stream server the
// feed server uses. Runs until SIGINT or SIGTERM.
//
//   dlib_fixed_line_server ADDRESS PORT [close]
//
// With "close" the line goes out as the feed server sends its answers: an
// HTTP/1.0 head without Content-Length, the body ended by closing the
// connection, written from dlib's stream server. A client then learns that
// the answer is complete only from the close (wrk, for one, opens a
// connection it drops unused after each such answer), so this is the
// baseline that asks the same of the client as the feed server does.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include <pthread.h>

#include <dlib/server.h>

namespace {

const char kLine[] = "QRVX,1,1,1,7,184.200000\r\n";

class FixedLineServer : public dlib::server_http {
    const std::string on_request(const dlib::incoming_things&, dlib::outgoing_things&) override { return kLine; }
};

class CloseDelimitedFixedLineServer : public dlib::server_iostream {
    void on_connect(std::istream& in, std::ostream& out, const std::string&, const std::string&, unsigned short,
                    unsigned short, dlib::uint64) override {
        // The request line and headers, up to the empty line that ends them.
        std::string line;
        while (std::getline(in, line) && line != "\r" && !line.empty()) {
        }
        out << "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" << kLine;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool closeDelimited = argc == 4 && std::strcmp(argv[3], "close") == 0;
    if (argc != 3 && !closeDelimited) {
        std::fputs("usage: dlib_fixed_line_server ADDRESS PORT [close]\n", stderr);
        return 1;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::unique_ptr<dlib::server> server;
    if (closeDelimited) {
        // A client that closes before its answer is written (wrk's unused
        // connections) must not end the server.
        std::signal(SIGPIPE, SIG_IGN);
        server.reset(new CloseDelimitedFixedLineServer());
    } else {
        server.reset(new FixedLineServer());
    }
    server->set_listening_ip(argv[1]);
    server->set_listening_port(std::atoi(argv[2]));
    server->start_async();
    int received = 0;
    sigwait(&stop, &received);
    server->clear();
    return 0;
}
