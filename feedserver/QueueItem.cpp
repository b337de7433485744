#include "QueueItem.h"

QueueItem::QueueItem(unsigned long long requestId, std::ostream* stream)
    : m_requestId(requestId), m_pStream(stream), m_bDone(false), m_bClaimed(false) {}

QueueItem::~QueueItem() {}
