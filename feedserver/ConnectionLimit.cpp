#include "ConnectionLimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "server_http_streaming.h"

namespace {

// Descriptors the program uses besides its HTTP connections, with room to spare.
const unsigned long kOwnDescriptors = 64;

}  // namespace

unsigned long RaiseOpenFileLimit() {
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is refused by the kernel for open files;
        // the soft limit then stays as it was.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > std::numeric_limits<unsigned long>::max())
        return std::numeric_limits<unsigned long>::max();
    return static_cast<unsigned long>(limit.rlim_cur);
}

unsigned int ConnectionsWithinOpenFiles(unsigned int wanted, unsigned long openFiles) {
    const unsigned long reserved = kOwnDescriptors + dlib::server_http_streaming<>::kTurnAwayThreads;
    const unsigned long room = openFiles > reserved ? openFiles - reserved : 1;
    return static_cast<unsigned int>(std::max(1ul, std::min(static_cast<unsigned long>(wanted), room)));
}
