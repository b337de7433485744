/*
 * Starts an item with no answer yet and both flags cleared.
 */
#include "QueueItem.h"

QueueItem::QueueItem(unsigned long long requestId) : m_requestId(requestId), m_bDone(false), m_bServiceLost(false) {}

QueueItem::~QueueItem() {}
