#include "QueueItem.h"

QueueItem::QueueItem(unsigned long long requestId) : m_requestId(requestId), m_bDone(false) {}

QueueItem::~QueueItem() {}
