// Stream request types come in three pairs, each subscribing to and
// unsubscribing from a collection of its own: 1 and 2, 3 and 4, 5 and 6.
#ifndef QUORVEX_STREAM_REQUEST_PAIRS_H
#define QUORVEX_STREAM_REQUEST_PAIRS_H

#include "QuorvexServerAPI.h"

// The collection of the pair that `type` belongs to, out of the three given
// in pair order; null for any other type.
template <typename Collection>
Collection* CollectionOfPair(QXStreamRequestType type, Collection& first, Collection& second, Collection& third) {
    switch (static_cast<unsigned int>(type)) {
    case StreamRequestSubscribe:
    case StreamRequestUnsubscribe: return &first;
    case StreamRequestSubscribe2:
    case StreamRequestUnsubscribe2: return &second;
    case StreamRequestSubscribe3:
    case StreamRequestUnsubscribe3: return &third;
    default: return nullptr;
    }
}

#endif
