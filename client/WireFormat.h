// The service's wire protocol: frame, packet ids and every payload layout.
// The library and the simulated service both build and read packets from
// these constants only. All multi-byte values are little-endian.
#ifndef QUORVEX_WIRE_FORMAT_H
#define QUORVEX_WIRE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace QuorvexProtocol {

// ---------------------------------------------------------------- packet ids

enum PacketId : std::uint32_t {
    PacketLoginRequest = 1,
    PacketLoginResponse = 2,
    PacketBarHistoryRequest = 3,
    PacketBarHistoryResponse = 4,
    PacketTickHistoryRequest = 5,
    PacketTickHistoryResponse = 6,
    PacketMarketMoversDbRequest = 7,
    PacketMarketMoversDbResponse = 8,
    PacketMarketMoversStreamRequest = 9,
    PacketMarketMoversStreamResponse = 10,
    PacketMarketMoversStreamUpdate = 11,
    PacketQuoteDbRequest = 12,
    PacketQuoteDbResponse = 13,
    PacketQuoteStreamRequest = 14,
    PacketQuoteStreamResponse = 15,
    PacketStreamQuoteUpdate = 16,
    PacketStreamTradeUpdate = 17,
    PacketStreamRefreshUpdate = 18,
    PacketMarketHolidaysRequest = 19,
    PacketMarketHolidaysResponse = 20,
    PacketServerTimeUpdate = 21,
    PacketDuplicateLoginDisconnect = 22,
    PacketSectorListRequest = 23,
    PacketSectorListResponse = 24,
    PacketConstituentListRequest = 25,
    PacketConstituentListResponse = 26,
    PacketTickHistoryOffsetRequest = 27,
    PacketTickHistoryOffsetResponse = 28,
};

const unsigned int kProtocolVersion = 4;

// ---------------------------------------------------------------- frame
// [u16 packet id][u32 payload length][u8 flags][payload]
const std::size_t kFrameIdOffset = 0;
const std::size_t kFrameLengthOffset = 2;
const std::size_t kFrameFlagsOffset = 6;
const std::size_t kFrameHeaderSize = 2 + 4 + 1;
const unsigned char kFrameFlagEncrypted = 0x01;
// Above the largest payload the counts of any answer allow (a movers
// snapshot of 65535 lists is about 139 MB); a longer announcement is a
// protocol error and the connection is dropped rather than buffering it.
const std::uint32_t kMaxPayloadLength = 256u * 1024u * 1024u;

// ---------------------------------------------------------------- cipher container
// [u32 n][n bytes][zero pad to a multiple of 8], then Blowfish ECB.
const std::size_t kCipherBlockSize = 8;
const std::size_t kContainerPrefixSize = 4;
const std::size_t kSessionKeySize = 16;
const std::size_t kMaxCipherKeySize = 56;

inline std::size_t ContainerSize(std::size_t n) {
    return (n + kContainerPrefixSize + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize;
}

// Shared secrets of the client library and the service. Written byte by
// byte at run time so the key is held in no table of the library.
inline void AssembleInitialSessionKey(unsigned char key[kSessionKeySize]) {
    key[0] = 0x3A; key[1] = 0x91; key[2] = 0x5C; key[3] = 0x07;
    key[4] = 0xE4; key[5] = 0x2B; key[6] = 0x78; key[7] = 0xD6;
    key[8] = 0x19; key[9] = 0xA5; key[10] = 0x60; key[11] = 0xF3;
    key[12] = 0x8E; key[13] = 0x34; key[14] = 0xCB; key[15] = 0x52;
}

// The same 16 bytes as a key buffer: the one home of the initial key for
// everyone who needs it as a value.
inline std::vector<unsigned char> InitialSessionKey() {
    std::vector<unsigned char> key(kSessionKeySize);
    AssembleInitialSessionKey(key.data());
    return key;
}

const unsigned char kClientLibraryIdentifier[16] = {0x7D, 0x12, 0xB8, 0x4E, 0x03, 0xC9, 0x66, 0xA1,
                                                    0x5F, 0xE0, 0x2C, 0x97, 0x48, 0xBB, 0x0D, 0x71};

// ---------------------------------------------------------------- shared pieces
const std::size_t kWireSymbolSize = 14;
const std::size_t kWirePriceSize = 5;
const std::size_t kPackedTimeSize = 8;

// ---------------------------------------------------------------- login (packets 1, 2)
namespace Login {
const std::size_t kRequestIdOffset = 0;         // u64
const std::size_t kVersionOffset = 8;           // u32
const std::size_t kUserIdOffset = 12;           // 20 x u16
const std::size_t kUserIdUnits = 20;
const std::size_t kPasswordBlockLengthOffset = 52;  // u16
const std::size_t kClientIdOffset = 54;         // 16 bytes
const std::size_t kRandomOffset = 70;           // 16 bytes R
const std::size_t kApiUserIdOffset = 86;        // 16 bytes, block cipher under R
const std::size_t kHeaderFlagOffset = 102;      // u8
const std::size_t kHeaderSize = 554;
const std::size_t kPasswordUnits = 20;
const std::size_t kPasswordFieldSize = 40;      // also the password block's key
const std::size_t kPasswordPlainSize = 56;      // password field + pending key
const std::size_t kPasswordBlockSize = 64;
const std::size_t kRequestSize = kHeaderSize + kPasswordBlockSize;  // 618

const std::size_t kResponseRequestIdOffset = 0;   // u64
const std::size_t kResponseCodeOffset = 12;       // u8 QXLoginResponseType
const std::size_t kResponseServerTimeOffset = 13; // packed time
const std::size_t kResponseDataOffset = 21;       // 255 bytes
const std::size_t kResponseDataSize = 255;
const std::size_t kResponseSize = 276;
}  // namespace Login

// ---------------------------------------------------------------- request payloads
namespace BarHistoryRequest {  // packet 3, 110 bytes
const std::size_t kSymbolOffset = 0, kRequestIdOffset = 14, kHistoryTypeOffset = 22, kCursorOffset = 23,
                  kIntradayMinutesOffset = 24, kCountOffset = 26, kTimeOffset = 30, kEndTimeOffset = 38,
                  kSize = 110;
}
namespace TickHistoryRequest {  // packet 5, 109 bytes
const std::size_t kSymbolOffset = 0, kRequestIdOffset = 14, kQuotesOffset = 22, kTradesOffset = 23,
                  kCursorOffset = 24, kCountOffset = 25, kTimeOffset = 29, kEndTimeOffset = 37, kSize = 109;
}
namespace TickHistoryOffsetRequest {  // packet 27, 108 bytes
const std::size_t kSymbolOffset = 0, kRequestIdOffset = 14, kCountOffset = 22, kOffsetOffset = 26,
                  kDateOffset = 34, kQuotesOffset = 42, kTradesOffset = 43, kSize = 108;
const unsigned int kMaxCount = 100;
}
namespace MarketMoversDbRequest {  // packet 7, 74 + 14 n
const std::size_t kRequestIdOffset = 0, kCountOffset = 8, kSymbolsOffset = 74;
}
namespace MarketMoversStreamRequest {  // packet 9, 87 bytes
const std::size_t kRequestIdOffset = 0, kTypeOffset = 8, kSymbolOffset = 9, kSize = 87;
}
namespace QuoteDbRequest {  // packet 12, 12 + 14 ns + 2 nf
const std::size_t kRequestIdOffset = 0, kSymbolCountOffset = 8, kFieldCountOffset = 10, kSymbolsOffset = 12,
                  kFieldSize = 2;
}
namespace QuoteStreamRequest {  // packet 14, 11 + 14 n
const std::size_t kRequestIdOffset = 0, kCountOffset = 8, kTypeOffset = 10, kSymbolsOffset = 11;
}
namespace MarketHolidaysRequest {  // packet 19, 12 bytes
const std::size_t kRequestIdOffset = 0, kFirstOffset = 8, kSecondOffset = 9, kExchangeOffset = 10,
                  kCountryOffset = 11, kSize = 12;
}
namespace SectorListRequest {  // packet 23, 44 bytes
const std::size_t kRequestIdOffset = 0, kSize = 44;
}
namespace ConstituentListRequest {  // packet 25, 241 bytes
const std::size_t kRequestIdOffset = 0, kTypeOffset = 8, kKeyOffset = 9, kKeyCapacity = 199, kSize = 241;
}

// ---------------------------------------------------------------- response payloads
namespace BarHistoryResponse {  // packet 4: head, then 36-byte bars to the end
const std::size_t kRequestIdOffset = 0, kSymbolOffset = 8, kResponseTypeOffset = 22, kSymbolStatusOffset = 23,
                  kCountOffset = 24, kRecordsOffset = 92;
const std::size_t kBarSize = 36, kBarOpenOffset = 0, kBarHighOffset = 5, kBarLowOffset = 10, kBarCloseOffset = 15,
                  kBarVolumeOffset = 20, kBarTimeOffset = 28;
}
namespace TickHistoryResponse {  // packet 6: head, then tick records to the end
const std::size_t kRequestIdOffset = 0, kSymbolOffset = 8, kResponseTypeOffset = 22, kSymbolStatusOffset = 23,
                  kCountOffset = 24, kRecordsOffset = 92;
}
namespace TickHistoryOffsetResponse {  // packet 28
const std::size_t kSymbolOffset = 0, kRequestIdOffset = 14, kDateOffset = 22, kNextOffsetOffset = 30,
                  kCountOffset = 38, kResponseTypeOffset = 42, kSymbolStatusOffset = 43, kRecordsOffset = 108;
}
namespace TickRecord {  // inside packets 6 and 28, led by a kind byte
const unsigned char kKindTrade = 1, kKindQuote = 2;
const std::size_t kKindOffset = 0;
const std::size_t kTradeSize = 23, kTradeExchangeOffset = 1, kTradeConditionsOffset = 2, kTradeConditionCount = 4,
                  kTradePriceOffset = 6, kTradeSizeOffset = 11, kTradeTimeOffset = 15;
const std::size_t kQuoteSize = 30, kQuoteBidExchangeOffset = 1, kQuoteAskExchangeOffset = 2,
                  kQuoteConditionOffset = 3, kQuoteBidPriceOffset = 4, kQuoteAskPriceOffset = 9,
                  kQuoteBidSizeOffset = 14, kQuoteAskSizeOffset = 18, kQuoteTimeOffset = 22;
}
namespace MarketMoversList {  // a list inside packets 8 and 11
const std::size_t kSymbolOffset = 0, kStatusOffset = 14, kItemsOffset = 15, kItemCount = 15, kItemSize = 140,
                  kSize = 2115;
const std::size_t kItemSymbolOffset = 0, kItemLastPriceOffset = 14, kItemClosePriceOffset = 19,
                  kItemVolumeOffset = 24, kItemTimeOffset = 32, kItemNameOffset = 40, kItemNameSize = 100;
}
namespace MarketMoversDbResponse {  // packet 8
const std::size_t kRequestIdOffset = 0, kResponseTypeOffset = 8, kCountOffset = 9, kListsOffset = 75;
}
namespace MarketMoversStreamResponse {  // packet 10
const std::size_t kRequestIdOffset = 0, kResponseTypeOffset = 9, kSize = 10;
}
namespace MarketMoversStreamUpdate {  // packet 11: a list, then its time
const std::size_t kTimeOffset = 2115, kSize = 2123;
}
namespace QuoteDbResponse {  // packet 13
const std::size_t kRequestIdOffset = 0, kResponseTypeOffset = 8, kCountOffset = 9, kEntriesOffset = 11;
const std::size_t kEntrySymbolOffset = 0, kEntryStatusOffset = 14, kEntryItemCountOffset = 15,
                  kEntryItemsOffset = 17;
const std::size_t kItemFieldOffset = 0, kItemStatusOffset = 2, kItemDataTypeOffset = 3, kItemDataOffset = 4;
}
// Quote-db data types: how the data bytes of an item read.
enum QuoteDataType : unsigned int {
    DataTypeNone = 0,
    DataTypeChar = 1,
    DataTypeBytes = 2,      // u8 length, then the bytes
    DataTypeUInt32 = 3,
    DataTypeUInt64 = 4,
    DataTypeInt32 = 5,
    DataTypeInt64 = 6,
    DataTypePrice = 7,      // wire price (5), record _QXPRICE (9)
    DataTypeText = 8,       // 8-bit text and its NUL
    DataTypeWideText = 9,   // 16-bit text and its 0 unit
    DataTypeTime = 10,      // packed time (8), record _QXTIME (16)
    DataTypeDouble = 11,
    DataTypeLastKnown = 11,
};
const unsigned int kFieldStatusHasData = 1;

// How the data bytes of a quote-db item are sized, on the wire and in the
// record the library hands to the application (the same bytes but for price
// and time, which the record widens).
enum class QuoteDataSizing : unsigned char {
    None,        // no data bytes
    Fixed,       // wireSize bytes on the wire, recordSize in the record
    LengthByte,  // u8 length n, then n bytes: 1 + n in both
    ZeroEnded,   // unitSize-byte units up to and with an all-zero unit, in both
};
struct QuoteDataLayout {
    QuoteDataSizing sizing;
    std::size_t wireSize, recordSize;  // Fixed
    std::size_t unitSize;              // ZeroEnded
};
const std::size_t kQuotePriceRecordSize = 9;  // _QXPRICE
const std::size_t kQuoteTimeRecordSize = 16;  // _QXTIME
const QuoteDataLayout kQuoteDataLayouts[DataTypeLastKnown + 1] = {
    {QuoteDataSizing::None, 0, 0, 0},                                           // DataTypeNone
    {QuoteDataSizing::Fixed, 1, 1, 0},                                          // DataTypeChar
    {QuoteDataSizing::LengthByte, 0, 0, 0},                                     // DataTypeBytes
    {QuoteDataSizing::Fixed, 4, 4, 0},                                          // DataTypeUInt32
    {QuoteDataSizing::Fixed, 8, 8, 0},                                          // DataTypeUInt64
    {QuoteDataSizing::Fixed, 4, 4, 0},                                          // DataTypeInt32
    {QuoteDataSizing::Fixed, 8, 8, 0},                                          // DataTypeInt64
    {QuoteDataSizing::Fixed, kWirePriceSize, kQuotePriceRecordSize, 0},         // DataTypePrice
    {QuoteDataSizing::ZeroEnded, 0, 0, 1},                                      // DataTypeText
    {QuoteDataSizing::ZeroEnded, 0, 0, 2},                                      // DataTypeWideText
    {QuoteDataSizing::Fixed, kPackedTimeSize, kQuoteTimeRecordSize, 0},         // DataTypeTime
    {QuoteDataSizing::Fixed, 8, 8, 0},                                          // DataTypeDouble
};

// An item carries data bytes only with the has-data status and a known type.
inline bool QuoteItemHasData(unsigned int fieldStatus, unsigned int dataType) {
    return fieldStatus == kFieldStatusHasData && dataType >= DataTypeChar && dataType <= DataTypeLastKnown;
}
// The layout of a type; an unknown type has no data bytes.
inline const QuoteDataLayout& QuoteDataLayoutOf(unsigned int dataType) {
    return kQuoteDataLayouts[dataType <= DataTypeLastKnown ? dataType : DataTypeNone];
}

namespace QuoteStreamResponse {  // packet 15
const std::size_t kRequestIdOffset = 0, kResponseTypeOffset = 9, kCountOffset = 10, kEntriesOffset = 12,
                  kEntrySize = 15, kEntryStatusOffset = 14;
}
namespace MarketHolidaysResponse {  // packet 20
const std::size_t kRequestIdOffset = 0, kCountOffset = 8, kItemsOffset = 10, kItemSize = 19, kCode1Offset = 0,
                  kCode2Offset = 1, kCode3Offset = 2, kBeginOffset = 3, kEndOffset = 11;
}
namespace ServerTimeUpdate {  // packet 21
const std::size_t kTimeOffset = 0, kSize = 8;
}
namespace SectorListResponse {  // packet 24
const std::size_t kRequestIdOffset = 0, kCountOffset = 8, kRecordsOffset = 44, kRecordSize = 232,
                  kPrimaryOffset = 0, kSecondaryOffset = 100, kTextSize = 100;
}
namespace ConstituentListResponse {  // packet 26
const std::size_t kRequestIdOffset = 0, kCountOffset = 8, kSymbolsOffset = 44;
}

const unsigned char kResponseTypeSuccess = 1;
const unsigned char kSymbolStatusOk = 1;

// ---------------------------------------------------------------- little-endian access
// Byte-wise so that unaligned payload positions and any host order are safe.

inline std::uint16_t GetU16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t GetU64(const unsigned char* p) {
    return static_cast<std::uint64_t>(GetU32(p)) | (static_cast<std::uint64_t>(GetU32(p + 4)) << 32);
}
inline void PutU16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void PutU32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutU64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void PutFrameHeader(unsigned char* header, std::uint16_t packetId, std::uint32_t payloadLength,
                           unsigned char flags) {
    PutU16(header + kFrameIdOffset, packetId);
    PutU32(header + kFrameLengthOffset, payloadLength);
    header[kFrameFlagsOffset] = flags;
}

}  // namespace QuorvexProtocol

// Streaming trade and quote updates have a compact encoding of their own.
#include "StreamWireFormat.h"

#endif
