/*
 * Builds one immutable market model from an anchor day and routes each data request to the answer
 * function for its packet id. Answer looks the id up in a fixed table of request and response ids.
 * An id missing from the table, or a handler that returns false, yields an empty vector.
 */
#include "MarketData.h"

#include "MarketDataAnswers.h"
#include "WireFormat.h"

namespace sim {

using namespace QuorvexProtocol;

MarketData::MarketData() : m_model(std::make_shared<const MarketModel>(WeekdayBefore(TodayUtc()))) {}

MarketData::MarketData(const CivilDate& anchorDay)
    : m_model(std::make_shared<const MarketModel>(DaysFromCivil(anchorDay))) {}

MarketData::~MarketData() = default;

std::vector<OutgoingPacket> MarketData::Answer(std::uint16_t packetId, const unsigned char* payload,
                                               std::size_t length) const {
    typedef bool (*Handler)(const MarketModel&, const PayloadCursor&, std::vector<unsigned char>&);
    struct Route {
        std::uint16_t request;
        std::uint16_t response;
        Handler handler;
    };
    // Each request id appears once, so the first match is the only one.
    static const Route kRoutes[] = {
        {PacketBarHistoryRequest, PacketBarHistoryResponse, answers::BarHistory},
        {PacketTickHistoryRequest, PacketTickHistoryResponse, answers::TickHistory},
        {PacketTickHistoryOffsetRequest, PacketTickHistoryOffsetResponse, answers::TickHistoryFromOffset},
        {PacketMarketMoversDbRequest, PacketMarketMoversDbResponse, answers::MarketMoversDb},
        {PacketMarketMoversStreamRequest, PacketMarketMoversStreamResponse, answers::MarketMoversStream},
        {PacketQuoteDbRequest, PacketQuoteDbResponse, answers::QuoteDb},
        {PacketQuoteStreamRequest, PacketQuoteStreamResponse, answers::QuoteStream},
        {PacketMarketHolidaysRequest, PacketMarketHolidaysResponse, answers::MarketHolidays},
        {PacketSectorListRequest, PacketSectorListResponse, answers::SectorList},
        {PacketConstituentListRequest, PacketConstituentListResponse, answers::ConstituentList},
    };
    std::vector<OutgoingPacket> packets;
    const PayloadCursor request(payload, length);
    for (const Route& route : kRoutes) {
        if (route.request != packetId) continue;
        OutgoingPacket packet{route.response, {}};
        // The packet is kept only when the handler returns true; any payload a failing handler
        // wrote is dropped with it.
        if (route.handler(*m_model, request, packet.payload)) packets.push_back(std::move(packet));
        break;
    }
    return packets;
}

}  // namespace sim
