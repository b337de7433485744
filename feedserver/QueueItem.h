// One HTTP connection waiting in the request queue for the answer to one
// request. Guarded by the queue's mutex.
#ifndef QUORVEX_FEED_QUEUE_ITEM_H
#define QUORVEX_FEED_QUEUE_ITEM_H

#include <ostream>

#include <condition_variable>

class QueueItem {
public:
    QueueItem(unsigned long long requestId, std::ostream* stream);
    virtual ~QueueItem();
    QueueItem(const QueueItem&) = delete;
    QueueItem& operator=(const QueueItem&) = delete;

    unsigned long long m_requestId;
    std::ostream* m_pStream;                // the waiting connection's output; not owned
    std::condition_variable m_condition;  // the waiter blocks on it
    bool m_bDone;                           // the answer has been written
    bool m_bClaimed;                        // a callback is writing into m_pStream
};

#endif
