// The simulated service reads whatever a client sends: arbitrary login and
// data request payloads must never make it read outside the payload.
// The first input byte picks the packet, the rest is its payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "LoginVerifier.h"
#include "MarketData.h"
#include "SimCalendar.h"
#include "WireFormat.h"

namespace {

namespace qp = QuorvexProtocol;

const std::uint16_t kClientPackets[] = {
    qp::PacketLoginRequest,           qp::PacketBarHistoryRequest,      qp::PacketTickHistoryRequest,
    qp::PacketMarketMoversDbRequest,  qp::PacketMarketMoversStreamRequest, qp::PacketQuoteDbRequest,
    qp::PacketQuoteStreamRequest,     qp::PacketMarketHolidaysRequest,  qp::PacketSectorListRequest,
    qp::PacketConstituentListRequest, qp::PacketTickHistoryOffsetRequest,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const sim::MarketData market(sim::CivilDate{2026, 3, 13});
    static const sim::LoginAccount account = {"demo", "demo", {}};
    if (size == 0) return 0;
    const std::uint16_t packetId = kClientPackets[data[0] % (sizeof(kClientPackets) / sizeof(kClientPackets[0]))];
    // An exact-size copy, so any read past the payload is caught.
    const std::vector<unsigned char> payload(data + 1, data + size);
    if (packetId == qp::PacketLoginRequest) {
        sim::VerifyLogin(account, payload.data(), payload.size());
    } else {
        market.Answer(packetId, payload.data(), payload.size());
    }
    return 0;
}
