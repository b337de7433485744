// One HTTP connection waiting in the request queue for the answer to one
// request. Guarded by the queue's mutex.
#ifndef QUORVEX_FEED_QUEUE_ITEM_H
#define QUORVEX_FEED_QUEUE_ITEM_H

#include <string>

#include <condition_variable>

class QueueItem {
public:
    explicit QueueItem(unsigned long long requestId);
    virtual ~QueueItem();
    QueueItem(const QueueItem&) = delete;
    QueueItem& operator=(const QueueItem&) = delete;

    unsigned long long m_requestId;
    std::string m_answer;                 // the answer's text, once handed over
    std::condition_variable m_condition;  // the waiter blocks on it
    bool m_bDone;                         // the answer has been handed over
    bool m_bServiceLost;                  // the service connection was lost while it waited
};

#endif
