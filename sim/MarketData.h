// The simulated market: deterministic synthetic data for every request. The
// same request gives the same answer. Prices come from a seeded random walk
// per symbol, so the stream pushes can draw from the same walk later.
#ifndef QUORVEX_SIM_MARKET_DATA_H
#define QUORVEX_SIM_MARKET_DATA_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

struct OutgoingPacket {
    std::uint16_t packetId;
    std::vector<unsigned char> payload;
};

class MarketData {
public:
    MarketData();
    // Answers one request packet (a data request id: 3, 5, 7, 9, 12, 14, 19,
    // 23, 25, 27). Unknown ids and malformed payloads give no answer or an
    // answer with a failure response type, never a crash.
    std::vector<OutgoingPacket> Answer(std::uint16_t packetId, const unsigned char* payload,
                                       std::size_t length) const;
};

}  // namespace sim

#endif
