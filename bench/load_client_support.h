// What the load clients of the bench scripts share: the server's address from
// the command line and the resident memory of the process under load.
#ifndef QUORVEX_BENCH_LOAD_CLIENT_SUPPORT_H
#define QUORVEX_BENCH_LOAD_CLIENT_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace loadclient {

// ADDRESS and PORT as given on the command line; false when ADDRESS is no
// IPv4 address.
inline bool ParseAddress(const char* address, const char* port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<unsigned short>(std::atoi(port)));
    return inet_pton(AF_INET, address, &out.sin_addr) == 1;
}

// VmRSS of process `pid` in KiB; -1 when it cannot be read.
inline long ResidentKib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long kib = -1;
    while (status >> key) {
        if (key == "VmRSS:") status >> kib;
        std::getline(status, key);
    }
    return kib;
}

}  // namespace loadclient

#endif
