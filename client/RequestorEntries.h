// The library's own way into the requestors' process-wide map of awaited
// requests, for requests that the library forgets without calling any of
// their callbacks: the table emptied when a connection comes up, a stream
// request recorded only (its subscription goes out with the next login's
// renewal), the table of a session being destroyed. Such a request will
// never be answered or time out, so its requestor has nothing left to wait
// for; its map entry goes, and no handler is called.
//
// Takes the map's lock around the erasing only: callable with the send
// order held, never with the request table's lock held. Harmless before
// QXInitAPI, after QXShutdownAPI and for requests that no requestor sent.
#ifndef QUORVEX_REQUESTOR_ENTRIES_H
#define QUORVEX_REQUESTOR_ENTRIES_H

#include <cstddef>
#include <vector>

namespace RequestorEntries {

void Forget(unsigned long long session, const std::vector<unsigned long long>& requests);
void Forget(unsigned long long session, unsigned long long request);

// Entries mapped for the session's requests now (for tests and diagnostics).
std::size_t CountOf(unsigned long long session);

}  // namespace RequestorEntries

#endif
