// The answer to each data request of the simulated market. Each returns
// false, and gives no answer, when the request payload is too short for what
// it announces.
#ifndef QUORVEX_SIM_MARKET_DATA_ANSWERS_H
#define QUORVEX_SIM_MARKET_DATA_ANSWERS_H

#include <vector>

#include "MarketData.h"
#include "MarketModel.h"
#include "SimPayload.h"

namespace sim {
namespace answers {

// History: MarketDataHistory.cpp.
bool BarHistory(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out);
bool TickHistory(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out);
bool TickHistoryFromOffset(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out);

// Snapshots and lists: MarketDataLists.cpp.
bool QuoteDb(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out);
bool QuoteStream(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out);
bool MarketMoversDb(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out);
bool MarketMoversStream(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out);
bool MarketHolidays(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out);
bool SectorList(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out);
bool ConstituentList(const MarketModel& model, const PayloadCursor& request, std::vector<unsigned char>& out);

// One 2115-byte movers list as snapshots and list updates carry it, appended
// to `out`; false (and a list with an unknown status) for an unknown list.
bool AppendMoversListOf(const MarketModel& model, const RivuzoVavev::_SYMBOL& symbol, std::vector<unsigned char>& out);

// True when the symbol is known and has data; fills `instrument`.
bool ResolveWithData(const MarketModel& model, const RivuzoVavev::_SYMBOL& symbol, Instrument& instrument);

}  // namespace answers
}  // namespace sim

#endif
