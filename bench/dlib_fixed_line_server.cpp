// Baseline for bench/feed_wrk.sh: dlib's own HTTP server answering every
// request with one fixed quote line, on the same threaded stream server the
// feed server uses. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pthread.h>

#include <dlib/server.h>

namespace {

class FixedLineServer : public dlib::server_http {
    const std::string on_request(const dlib::incoming_things&, dlib::outgoing_things&) override {
        return "QRVX,1,1,1,7,184.200000\r\n";
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: dlib_fixed_line_server ADDRESS PORT\n", stderr);
        return 1;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    FixedLineServer server;
    server.set_listening_ip(argv[1]);
    server.set_listening_port(std::atoi(argv[2]));
    server.start_async();
    int received = 0;
    sigwait(&stop, &received);
    server.clear();
    return 0;
}
