// The feed server's HTTP server: runs the HTTP/1.0 layer's accept loop on a
// thread of its own and routes every request (on its connection's thread) to
// the help file, a library request answered through the Queue, or a quote
// stream served through the Subscriptions table.
#ifndef QUORVEX_FEED_WEB_SERVER_H
#define QUORVEX_FEED_WEB_SERVER_H

#include <atomic>
#include <ostream>
#include <string>

#include <boost/thread/thread.hpp>

#include "FeedTimings.h"
#include "server_http_streaming.h"

class WebServer : public dlib::server_http_streaming<> {
public:
    // At most `maxConnections` connections are served at once (stream
    // clients included); one past it is closed unanswered.
    explicit WebServer(const FeedTimings& timings = FeedTimings(),
                       unsigned int maxConnections = HttpConnectionLimits().maxConnections);
    ~WebServer() override;

    // Starts the accept loop; true once it listens. False (with the reason
    // on standard error) when it cannot listen.
    bool Start();
    void Thread();
    // Wakes every waiting connection, closes the listener and every
    // connection, and waits for all their threads.
    void Stop();

    // Whether the help file can be read from the working directory (the
    // answer to "/" and "/help.htm" is empty without it).
    static bool HelpFileFound();

    std::ostream& HandleInvalidRequest(std::ostream& out) const;
    std::ostream& HandleInvalidState(std::ostream& out) const;

protected:
    void on_request(const incoming_things& incoming, std::ostream& out) override;

private:
    void WriteHelpFile(std::ostream& out) const;
    void AwaitAnswer(unsigned long long request, std::ostream& out, unsigned int timeoutMs) const;
    void Stream(std::ostream& out, const std::string& symbolList) const;

    boost::thread m_thread;
    const FeedTimings m_timings;
    std::atomic<bool> m_bStartFailed;
};

#endif
