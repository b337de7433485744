// Response and push packet readers of ServerConnection.
// (Being written: bodies land with the data-request work.)
#include "ServerConnection.h"

void ServerConnection::OnBarHistoryResp(const unsigned char*, unsigned int) {}
void ServerConnection::OnTickHistoryResp(const unsigned char*, unsigned int) {}
void ServerConnection::OnTickHistoryOffsetResp(const unsigned char*, unsigned int) {}
void ServerConnection::OnMarketMoversDbResp(const unsigned char*, unsigned int) {}
void ServerConnection::OnMarketMoversStreamResp(const unsigned char*, unsigned int) {}
void ServerConnection::OnMarketMoversStreamUpdate(const unsigned char*, unsigned int) {}
void ServerConnection::OnQuoteDbResp(const unsigned char*, unsigned int) {}
void ServerConnection::OnQuoteStreamResp(const unsigned char*, unsigned int) {}
void ServerConnection::OnStreamQuoteUpdate(const unsigned char*, unsigned int) {}
void ServerConnection::OnStreamTradeUpdate(const unsigned char*, unsigned int) {}
void ServerConnection::OnStreamRefreshUpdate(const unsigned char*, unsigned int) {}
void ServerConnection::OnMarketHolidaysResp(const unsigned char*, unsigned int) {}
void ServerConnection::OnServerTimeUpdate(const unsigned char*, unsigned int) {}
void ServerConnection::OnSectorListResp(const unsigned char*, unsigned int) {}
void ServerConnection::OnConstituentListResp(const unsigned char*, unsigned int) {}
