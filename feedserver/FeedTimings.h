// Time-outs, periods and bounds of the feed server. The program uses these
// values; tests build the classes with short ones.
#ifndef QUORVEX_FEED_TIMINGS_H
#define QUORVEX_FEED_TIMINGS_H

#include <cstddef>

struct FeedTimings {
    unsigned int snapshotTimeoutMs = 30000;    // quote snapshots, option chains, stream requests
    unsigned int historyTimeoutMs = 150000;    // bar and tick history
    // How long past its request's time-out a connection still waits for an
    // answer: the library drops a pending request without any callback when
    // its connection comes up again, and such a waiter answers "0,TIMEOUT".
    unsigned int waitMarginMs = 5000;
    // A client that cannot take any of its answer or stream lines within
    // this is treated as gone (its write fails).
    unsigned int clientWriteBoundMs = 2000;
    // How often a streaming client's connection is looked at, so that one
    // that went away is unsubscribed although its symbols are quiet.
    unsigned int clientCheckPeriodMs = 500;
    // How long an answer that overtook its connection thread is kept for it.
    unsigned int filingWaitMs = 2000;
    // Most bytes of stream lines kept for a client that has not taken them
    // yet; a client that falls further behind is dropped. About three
    // seconds of a busy symbol (5,000 updates a second, lines of about 70
    // bytes), and small enough that thousands of clients stalling at once do
    // not exhaust memory.
    static constexpr std::size_t kDefaultStreamBufferBytes = 1024 * 1024;
    std::size_t streamBufferBytes = kDefaultStreamBufferBytes;
};

#endif
