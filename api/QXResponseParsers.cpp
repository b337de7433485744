// Read-only cursors over the response records that the packet readers build.
// The records are packed, so every field is copied out with memcpy instead of
// being read through a (possibly misaligned) reference. The parsers trust the
// record's own counts: the readers built it consistently.
#include "QXResponseParsers.h"

#include <cstddef>
#include <cstring>

#include "WireFormat.h"

namespace {

// Copies sizeof(T) bytes out of a packed record into a properly aligned local. A plain load from a
// field of a packed struct could be misaligned. T must be trivially copyable: the _QX records and
// integers read here are. value starts uninitialised, but the copy overwrites all of it.
template <typename T>
T ReadAt(const unsigned char* base, std::size_t offset) {
    T value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

// Two overloads, so each cast keeps the constness of the record it was given. The const one serves
// getters that only read; the other serves cursors that hand back writable pointers.
const unsigned char* Bytes(const void* record) { return static_cast<const unsigned char*>(record); }
unsigned char* Bytes(void* record) { return static_cast<unsigned char*>(record); }

// All ones, the value the tick head carries for a plain tick request. A parser built on a null
// record reports it too, so it looks like a response with no further page.
const unsigned long long kNoNextOffset = ~0ULL;

// True when every byte of the unit is 0, for example a 2-byte unit {0x00, 0x00}. With size 0 it
// returns true at once, so a zero-ended scan stops before reading anything.
bool IsZeroUnit(const unsigned char* unit, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (unit[i] != 0) return false;
    return true;
}

// The layout table's fixed sizes must equal the packed records. Otherwise the item walk in
// QXQuoteDbResponseParser would step a wrong number of bytes, and every item after a price or time
// item would be read at a shifted address.
static_assert(QuorvexProtocol::kQuotePriceRecordSize == sizeof(_QXPRICE), "price item record");
static_assert(QuorvexProtocol::kQuoteTimeRecordSize == sizeof(_QXTIME), "time item record");

// Data bytes that follow a quote-db item's 12-byte head.
std::size_t QuoteDbItemDataSize(const unsigned char* item) {
    using namespace QuorvexProtocol;
    // The item head sits at any address inside the response, so both fields are copied out by
    // offset rather than read through a _QXQUOTEDB_DATA_ITEM pointer.
    const unsigned int status = ReadAt<unsigned int>(item, offsetof(_QXQUOTEDB_DATA_ITEM, fieldStatus));
    const unsigned int type = ReadAt<unsigned int>(item, offsetof(_QXQUOTEDB_DATA_ITEM, dataType));
    // An item without data is just its 12-byte head. The next item starts right after it.
    if (!QuoteItemHasData(status, type)) return 0;
    const unsigned char* data = item + sizeof(_QXQUOTEDB_DATA_ITEM);
    // The layout chosen by dataType decides how far the data bytes reach. This size is the only
    // way to find where the next item begins.
    const QuoteDataLayout& layout = QuoteDataLayoutOf(type);
    switch (layout.sizing) {
    case QuoteDataSizing::Fixed: return layout.recordSize;
    // The length byte counts only what follows it, so it is added in. For example, data[0] = 5
    // gives 6 bytes.
    case QuoteDataSizing::LengthByte: return 1u + data[0];
    // Scans whole units until an all-zero unit and counts that terminator as well. For example,
    // "AB" in 2-byte units is A, B, 0: size stops at 4, and 4 + 2 = 6 bytes.
    case QuoteDataSizing::ZeroEnded: {
        std::size_t size = 0;
        while (!IsZeroUnit(data + size, layout.unitSize)) size += layout.unitSize;
        // The terminating unit is part of the data, so the next item begins after it.
        return size + layout.unitSize;
    }
    case QuoteDataSizing::None: break;
    }
    return 0;
}

// A whole item is its 12-byte head plus its data. For example, an item carrying 9 data bytes spans
// 21 bytes.
std::size_t QuoteDbItemSize(const unsigned char* item) {
    return sizeof(_QXQUOTEDB_DATA_ITEM) + QuoteDbItemDataSize(item);
}

}  // namespace

// ---------------------------------------------------------------- bar history

QXBarHistoryDbResponseParser::QXBarHistoryDbResponseParser(_QXBARHISTORY_RESPONSE* response)
    : m_pResponse(response), m_nBarIndex(0) {}

// The parser owns nothing. The record stays the library's, and the parser must not outlive the
// callback that received it.
QXBarHistoryDbResponseParser::~QXBarHistoryDbResponseParser() {}

// GetRecordCount yields 0 for a null response, so an empty or null response is never valid. The
// first bar is then never read.
bool QXBarHistoryDbResponseParser::IsValid() const {
    return m_pResponse != nullptr && m_nBarIndex < GetRecordCount();
}

bool QXBarHistoryDbResponseParser::MoveToFirstRecord() {
    m_nBarIndex = 0;
    return true;
}

// From the last bar this still steps one further, so IsValid turns false and the getters return
// zero values. A further call returns false without moving.
bool QXBarHistoryDbResponseParser::MoveToNextRecord() {
    if (!IsValid()) return false;
    ++m_nBarIndex;
    return m_nBarIndex < GetRecordCount();
}

// The symbol is the first field of the head (offset 0), so the head's address is the symbol's. It
// is null when the response is null.
_QXSYMBOL* QXBarHistoryDbResponseParser::GetSymbol() const {
    return reinterpret_cast<_QXSYMBOL*>(m_pResponse);
}

unsigned int QXBarHistoryDbResponseParser::GetSymbolStatus() const {
    if (m_pResponse == nullptr) return 0;
    return ReadAt<unsigned int>(Bytes(m_pResponse), offsetof(_QXBARHISTORY_RESPONSE, symbolStatus));
}

// Copied out of offset 67 of the 71-byte head, where the packed layout puts it.
unsigned int QXBarHistoryDbResponseParser::GetRecordCount() const {
    if (m_pResponse == nullptr) return 0;
    return ReadAt<unsigned int>(Bytes(m_pResponse), offsetof(_QXBARHISTORY_RESPONSE, recordCount));
}

// Bars are fixed at 60 bytes and follow the head directly, so the current bar is found by index
// without walking.
const _QXBARHISTORY_RECORD* QXBarHistoryDbResponseParser::CurrentBar() const {
    if (!IsValid()) return nullptr;
    // For example, bar index 2 lies at 71 + 2 * 60 = 191 bytes from the start of the response.
    return reinterpret_cast<const _QXBARHISTORY_RECORD*>(Bytes(m_pResponse) + sizeof(_QXBARHISTORY_RESPONSE) +
                                                         m_nBarIndex * sizeof(_QXBARHISTORY_RECORD));
}

// Each getter falls back to a value-initialised record when there is no current bar. For a price
// that is 0.0 with precision 0.
_QXPRICE QXBarHistoryDbResponseParser::GetOpen() const {
    const _QXBARHISTORY_RECORD* bar = CurrentBar();
    return bar ? ReadAt<_QXPRICE>(Bytes(bar), offsetof(_QXBARHISTORY_RECORD, open)) : _QXPRICE();
}

_QXPRICE QXBarHistoryDbResponseParser::GetHigh() const {
    const _QXBARHISTORY_RECORD* bar = CurrentBar();
    return bar ? ReadAt<_QXPRICE>(Bytes(bar), offsetof(_QXBARHISTORY_RECORD, high)) : _QXPRICE();
}

_QXPRICE QXBarHistoryDbResponseParser::GetLow() const {
    const _QXBARHISTORY_RECORD* bar = CurrentBar();
    return bar ? ReadAt<_QXPRICE>(Bytes(bar), offsetof(_QXBARHISTORY_RECORD, low)) : _QXPRICE();
}

_QXPRICE QXBarHistoryDbResponseParser::GetClose() const {
    const _QXBARHISTORY_RECORD* bar = CurrentBar();
    return bar ? ReadAt<_QXPRICE>(Bytes(bar), offsetof(_QXBARHISTORY_RECORD, close)) : _QXPRICE();
}

unsigned long long QXBarHistoryDbResponseParser::GetVolume() const {
    const _QXBARHISTORY_RECORD* bar = CurrentBar();
    return bar ? ReadAt<unsigned long long>(Bytes(bar), offsetof(_QXBARHISTORY_RECORD, volume)) : 0;
}

_QXTIME QXBarHistoryDbResponseParser::GetDateTime() const {
    const _QXBARHISTORY_RECORD* bar = CurrentBar();
    return bar ? ReadAt<_QXTIME>(Bytes(bar), offsetof(_QXBARHISTORY_RECORD, dateTime)) : _QXTIME();
}

// ---------------------------------------------------------------- market movers snapshot

QXMarketMoversDbResponseParser::QXMarketMoversDbResponseParser(_QXMARKET_MOVERSDB_RESPONSE* response)
    : m_pResponse(response), m_nListIndex(0), m_nItemIndex(0) {}

QXMarketMoversDbResponseParser::~QXMarketMoversDbResponseParser() {}

namespace {
// Index of the last item, 14 with 15 items a list. Every list holds exactly that many items,
// whatever the service filled in.
const unsigned int kLastMoversItem = QX_MARKET_MOVERS_ITEMS_PER_LIST - 1;

unsigned int MoversListCount(const _QXMARKET_MOVERSDB_RESPONSE* response) {
    return ReadAt<unsigned int>(Bytes(response), offsetof(_QXMARKET_MOVERSDB_RESPONSE, recordCount));
}
}  // namespace

// Validity depends on the list index alone. The item index is bounded separately, by
// kLastMoversItem.
bool QXMarketMoversDbResponseParser::IsValid() const {
    return m_pResponse != nullptr && m_nListIndex < MoversListCount(m_pResponse);
}

bool QXMarketMoversDbResponseParser::MoveToFirstRecord() {
    m_nListIndex = 0;
    m_nItemIndex = 0;
    return true;
}

// The item index is not reset here. Call MoveToFirstItem for each new list, or the new list is
// read from the previous list's item position.
bool QXMarketMoversDbResponseParser::MoveToNextRecord() {
    if (!IsValid()) return false;
    ++m_nListIndex;
    return true;
}

// Lists and items have fixed sizes, so moving needs only the index and no address is kept.
bool QXMarketMoversDbResponseParser::MoveToFirstItem() {
    m_nItemIndex = 0;
    return true;
}

// Stops at item 14 and leaves the cursor there. From a list past the end it also returns false.
bool QXMarketMoversDbResponseParser::MoveToNextItem() {
    if (!IsValid() || m_nItemIndex >= kLastMoversItem) return false;
    ++m_nItemIndex;
    return true;
}

// The count is read only while the cursor is on a list. After stepping past the last list it reads
// 0 even though the response holds lists.
unsigned int QXMarketMoversDbResponseParser::GetRecordCount() const {
    return IsValid() ? MoversListCount(m_pResponse) : 0;
}

_QXMARKET_MOVERS_LIST* QXMarketMoversDbResponseParser::GetCurrentRecord() const {
    if (!IsValid()) return nullptr;
    // Lists follow the 8-byte head at 4642 bytes each. For example, list 1 lies at 8 + 4642 =
    // 4650.
    return reinterpret_cast<_QXMARKET_MOVERS_LIST*>(Bytes(m_pResponse) + sizeof(_QXMARKET_MOVERSDB_RESPONSE) +
                                                    m_nListIndex * sizeof(_QXMARKET_MOVERS_LIST));
}

// The list's symbol is at offset 0, so the list's address doubles as the symbol's. It is null when
// no list is current.
_QXSYMBOL* QXMarketMoversDbResponseParser::GetRecordSymbol() const {
    return reinterpret_cast<_QXSYMBOL*>(GetCurrentRecord());
}

unsigned int QXMarketMoversDbResponseParser::GetRecordSymbolStatus() const {
    const _QXMARKET_MOVERS_LIST* list = GetCurrentRecord();
    return list ? ReadAt<unsigned int>(Bytes(list), offsetof(_QXMARKET_MOVERS_LIST, symbolStatus)) : 0;
}

// Items start at offset 67 of the list, after its symbol and status.
_QXMARKET_MOVERS_ITEM* QXMarketMoversDbResponseParser::GetCurrentItem() const {
    _QXMARKET_MOVERS_LIST* list = GetCurrentRecord();
    if (list == nullptr || m_nItemIndex > kLastMoversItem) return nullptr;
    // For example, list 1, item 2 lies at 4650 + 67 + 2 * 305 = 5327 bytes from the start of the
    // response.
    return reinterpret_cast<_QXMARKET_MOVERS_ITEM*>(Bytes(list) + offsetof(_QXMARKET_MOVERS_LIST, items) +
                                                    m_nItemIndex * sizeof(_QXMARKET_MOVERS_ITEM));
}

_QXSYMBOL* QXMarketMoversDbResponseParser::GetItemSymbol() const {
    return reinterpret_cast<_QXSYMBOL*>(GetCurrentItem());
}

_QXPRICE QXMarketMoversDbResponseParser::GetItemLastPrice() const {
    const _QXMARKET_MOVERS_ITEM* item = GetCurrentItem();
    return item ? ReadAt<_QXPRICE>(Bytes(item), offsetof(_QXMARKET_MOVERS_ITEM, lastPrice)) : _QXPRICE();
}

_QXPRICE QXMarketMoversDbResponseParser::GetItemClosePrice() const {
    const _QXMARKET_MOVERS_ITEM* item = GetCurrentItem();
    return item ? ReadAt<_QXPRICE>(Bytes(item), offsetof(_QXMARKET_MOVERS_ITEM, closePrice)) : _QXPRICE();
}

unsigned long long QXMarketMoversDbResponseParser::GetItemVolume() const {
    const _QXMARKET_MOVERS_ITEM* item = GetCurrentItem();
    return item ? ReadAt<unsigned long long>(Bytes(item), offsetof(_QXMARKET_MOVERS_ITEM, volume)) : 0;
}

_QXTIME QXMarketMoversDbResponseParser::GetItemLastDateTime() const {
    const _QXMARKET_MOVERS_ITEM* item = GetCurrentItem();
    return item ? ReadAt<_QXTIME>(Bytes(item), offsetof(_QXMARKET_MOVERS_ITEM, lastDateTime)) : _QXTIME();
}

// ---------------------------------------------------------------- quote db

QXQuoteDbResponseParser::QXQuoteDbResponseParser(_QXQUOTEDB_RESPONSE* first, unsigned int count)
    : m_pFirst(first), m_nCount(count), m_nEntryIndex(0), m_nItemIndex(0), m_pCurrentEntry(nullptr),
      m_pCurrentItem(nullptr) {
    // Places both cursors on the first entry, so getters work without an explicit move. With no
    // response the cursors stay null, and each getter checks HasResponse before reading.
    MoveToFirstResponse();
}

QXQuoteDbResponseParser::~QXQuoteDbResponseParser() {}

// A zero count counts as no response even when the pointer is set.
bool QXQuoteDbResponseParser::HasResponse() const { return m_pFirst != nullptr && m_nCount > 0; }

bool QXQuoteDbResponseParser::IsValid() const { return HasResponse() && m_nEntryIndex < m_nCount; }

// Entries differ in length, so this is the only way back: it rewinds to m_pFirst rather than
// stepping backwards.
bool QXQuoteDbResponseParser::MoveToFirstResponse() {
    if (!HasResponse()) return false;
    m_pCurrentEntry = Bytes(m_pFirst);
    // The first item sits right after the 69-byte entry head. An entry without items leaves this
    // pointing at the next entry; the item getters guard against that.
    m_pCurrentItem = m_pCurrentEntry + sizeof(_QXQUOTEDB_RESPONSE);
    m_nEntryIndex = 0;
    m_nItemIndex = 0;
    return true;
}

// Entries can only be reached by walking, so reaching entry n costs walking the items of every
// entry before it.
bool QXQuoteDbResponseParser::MoveToNextResponse() {
    if (!HasResponse() || m_nEntryIndex + 1 >= m_nCount) return false;
    // The item count must be read from the current entry before m_pCurrentEntry moves. Read
    // afterwards, it would belong to the next entry.
    unsigned char* next = m_pCurrentEntry + sizeof(_QXQUOTEDB_RESPONSE);
    // Each item's size comes from its own head and type. For example, two items of 21 and 12 bytes
    // put the next entry 69 + 33 bytes on.
    for (unsigned short i = 0, n = GetDataItemCount(); i < n; ++i) next += QuoteDbItemSize(next);
    m_pCurrentEntry = next;
    // Moving to a new entry also restarts its items.
    m_pCurrentItem = next + sizeof(_QXQUOTEDB_RESPONSE);
    m_nItemIndex = 0;
    ++m_nEntryIndex;
    return true;
}

bool QXQuoteDbResponseParser::MoveToFirstDataItem() {
    if (!HasResponse()) return false;
    m_pCurrentItem = m_pCurrentEntry + sizeof(_QXQUOTEDB_RESPONSE);
    m_nItemIndex = 0;
    return true;
}

// Advances by the current item's own size. At the last item, or in an entry without items, it
// returns false and stays put.
bool QXQuoteDbResponseParser::MoveToNextDataItem() {
    // For an entry with zero items, 0 + 1 >= 0 holds, so the cursor never leaves the item
    // position.
    if (!HasResponse() || m_nItemIndex + 1 >= GetDataItemCount()) return false;
    m_pCurrentItem += QuoteDbItemSize(m_pCurrentItem);
    ++m_nItemIndex;
    return true;
}

// Gives the count passed to the constructor, narrowed to unsigned short.
unsigned short QXQuoteDbResponseParser::GetSymbolCount() const {
    return HasResponse() ? static_cast<unsigned short>(m_nCount) : 0;
}

// The entry's symbol sits at offset 0 of its head.
_QXSYMBOL* QXQuoteDbResponseParser::GetSymbol() const {
    return HasResponse() ? reinterpret_cast<_QXSYMBOL*>(m_pCurrentEntry) : nullptr;
}

unsigned int QXQuoteDbResponseParser::GetSymbolStatus() const {
    if (!HasResponse()) return 0;
    return ReadAt<unsigned int>(m_pCurrentEntry, offsetof(_QXQUOTEDB_RESPONSE, symbolStatus));
}

// The count is that of the current entry, read from offset 67 of its head.
unsigned short QXQuoteDbResponseParser::GetDataItemCount() const {
    if (!HasResponse()) return 0;
    return ReadAt<unsigned short>(m_pCurrentEntry, offsetof(_QXQUOTEDB_RESPONSE, dataItemCount));
}

// An entry without items has no current item: its "first item" position is
// already the next entry or the end of the record, so nothing is read there.
unsigned int QXQuoteDbResponseParser::GetDataItemQuoteFieldType() const {
    if (GetDataItemCount() == 0) return 0;
    return ReadAt<unsigned int>(m_pCurrentItem, offsetof(_QXQUOTEDB_DATA_ITEM, quoteFieldType));
}

unsigned int QXQuoteDbResponseParser::GetDataItemFieldStatus() const {
    if (GetDataItemCount() == 0) return 0;
    return ReadAt<unsigned int>(m_pCurrentItem, offsetof(_QXQUOTEDB_DATA_ITEM, fieldStatus));
}

unsigned int QXQuoteDbResponseParser::GetDataItemDataType() const {
    if (GetDataItemCount() == 0) return 0;
    return ReadAt<unsigned int>(m_pCurrentItem, offsetof(_QXQUOTEDB_DATA_ITEM, dataType));
}

// Only the address is given. How many bytes are valid follows from the data type, measured as in
// QuoteDbItemDataSize.
unsigned char* QXQuoteDbResponseParser::GetDataItemData() const {
    if (GetDataItemCount() == 0) return nullptr;
    return m_pCurrentItem + sizeof(_QXQUOTEDB_DATA_ITEM);
}

// ---------------------------------------------------------------- quote stream

QXQuoteStreamResponseParser::QXQuoteStreamResponseParser(_QXQUOTESTREAM_RESPONSE* response)
    : m_pResponse(response), m_nEntryIndex(0) {}

QXQuoteStreamResponseParser::~QXQuoteStreamResponseParser() {}

namespace {
// Treats a null response as zero entries, so the cursor moves and getters need no separate null
// test.
unsigned short QuoteStreamSymbolCount(const _QXQUOTESTREAM_RESPONSE* response) {
    if (response == nullptr) return 0;
    return ReadAt<unsigned short>(Bytes(response), offsetof(_QXQUOTESTREAM_RESPONSE, symbolCount));
}
}  // namespace

// Unlike MoveToFirstDataItem, this resets even when the response is empty. The getters then still
// return null or 0.
void QXQuoteStreamResponseParser::MoveToBeginning() { m_nEntryIndex = 0; }

bool QXQuoteStreamResponseParser::MoveToFirstDataItem() {
    if (QuoteStreamSymbolCount(m_pResponse) == 0) return false;
    m_nEntryIndex = 0;
    return true;
}

bool QXQuoteStreamResponseParser::MoveToNextDataItem() {
    // The addition is done in unsigned int, so it cannot wrap the 16-bit index. With zero entries
    // 1 >= 0 holds and it returns false.
    if (m_nEntryIndex + 1u >= QuoteStreamSymbolCount(m_pResponse)) return false;
    ++m_nEntryIndex;
    return true;
}

unsigned int QXQuoteStreamResponseParser::GetResponseType() const {
    if (m_pResponse == nullptr) return 0;
    return ReadAt<unsigned int>(Bytes(m_pResponse), offsetof(_QXQUOTESTREAM_RESPONSE, responseType));
}

// Entries are fixed at 67 bytes after the 6-byte head, and each begins with its symbol.
_QXSYMBOL* QXQuoteStreamResponseParser::GetSymbol() const {
    if (QuoteStreamSymbolCount(m_pResponse) == 0) return nullptr;
    // For example, entry 3 lies at 6 + 3 * 67 = 207 bytes from the start of the response.
    return reinterpret_cast<_QXSYMBOL*>(Bytes(m_pResponse) + sizeof(_QXQUOTESTREAM_RESPONSE) +
                                        m_nEntryIndex * sizeof(_QXQUOTESTREAM_RESPONSE_ENTRY));
}

// The status follows the symbol at offset 63 of the entry. The symbol pointer is the entry's
// address.
unsigned int QXQuoteStreamResponseParser::GetSymbolStatus() const {
    const _QXSYMBOL* entry = GetSymbol();
    if (entry == nullptr) return 0;
    return ReadAt<unsigned int>(Bytes(entry), offsetof(_QXQUOTESTREAM_RESPONSE_ENTRY, symbolStatus));
}

// ---------------------------------------------------------------- tick history

QXTickHistoryDBResponseParser::QXTickHistoryDBResponseParser(_QXTICKHISTORY_RESPONSE* response)
    : m_pResponse(response), m_pCurrentRecord(nullptr), m_nRecordIndex(0) {
    // Sets the record position, so the getters can read the first record right after construction.
    MoveToFirstRecord();
}

QXTickHistoryDBResponseParser::~QXTickHistoryDBResponseParser() {}

bool QXTickHistoryDBResponseParser::IsValid() const {
    return m_pResponse != nullptr && m_nRecordIndex < GetRecordCount();
}

// With a null response the position stays null. IsValid is then false, so no getter follows the
// pointer.
bool QXTickHistoryDBResponseParser::MoveToFirstRecord() {
    m_nRecordIndex = 0;
    // Records start right after the 95-byte head.
    m_pCurrentRecord = m_pResponse ? Bytes(m_pResponse) + sizeof(_QXTICKHISTORY_RESPONSE) : nullptr;
    return true;
}

// Trade records are 53 bytes and quote records 58, so the step depends on the kind of the record
// being left. For example, a trade at 95 puts the next record at 148; a quote there puts the one
// after at 206.
bool QXTickHistoryDBResponseParser::MoveToNextRecord() {
    if (!IsValid()) return false;
    // The kind is read before the index moves, while the current record is still valid.
    switch (GetRecordType()) {
    case QuorvexProtocol::TickRecord::kKindTrade: m_pCurrentRecord += sizeof(_QXTICKHISTORY_TRADE_RECORD); break;
    case QuorvexProtocol::TickRecord::kKindQuote: m_pCurrentRecord += sizeof(_QXTICKHISTORY_QUOTE_RECORD); break;
    default: break;
    }
    // This may step one past the last record, after which IsValid is false.
    ++m_nRecordIndex;
    return m_nRecordIndex < GetRecordCount();
}

_QXSYMBOL* QXTickHistoryDBResponseParser::GetSymbol() const { return reinterpret_cast<_QXSYMBOL*>(m_pResponse); }

unsigned int QXTickHistoryDBResponseParser::GetSymbolStatus() const {
    if (m_pResponse == nullptr) return 0;
    return ReadAt<unsigned int>(Bytes(m_pResponse), offsetof(_QXTICKHISTORY_RESPONSE, symbolStatus));
}

unsigned int QXTickHistoryDBResponseParser::GetRecordCount() const {
    if (m_pResponse == nullptr) return 0;
    return ReadAt<unsigned int>(Bytes(m_pResponse), offsetof(_QXTICKHISTORY_RESPONSE, recordCount));
}

// Read from offset 71 of the head. It is given as the service sent it, with no check against
// kNoNextOffset.
unsigned long long QXTickHistoryDBResponseParser::GetNextOffset() const {
    if (m_pResponse == nullptr) return kNoNextOffset;
    return ReadAt<unsigned long long>(Bytes(m_pResponse), offsetof(_QXTICKHISTORY_RESPONSE, nextOffset));
}

_QXTIME QXTickHistoryDBResponseParser::GetOffsetDbDate() const {
    if (m_pResponse == nullptr) return _QXTIME();
    return ReadAt<_QXTIME>(Bytes(m_pResponse), offsetof(_QXTICKHISTORY_RESPONSE, offsetDbDate));
}

// The record getters read at the field's position in the record's own kind
// only where the kind decides (the time); otherwise the caller checks
// GetRecordType. Both kinds are long enough for every getter's field.
unsigned int QXTickHistoryDBResponseParser::GetRecordType() const {
    // Past the last record this returns 0, which matches neither kind. The datetime getter then
    // takes its default branch.
    if (!IsValid()) return 0;
    // Both kinds begin with recordType at offset 0, so the trade layout's offset serves either
    // kind.
    return ReadAt<unsigned int>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_TRADE_RECORD, recordType));
}

// The time sits at 37 in a trade record and at 42 in a quote record, so the kind decides which
// offset to use.
_QXTIME QXTickHistoryDBResponseParser::GetRecordDateTime() const {
    switch (GetRecordType()) {
    case QuorvexProtocol::TickRecord::kKindTrade:
        return ReadAt<_QXTIME>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_TRADE_RECORD, dateTime));
    case QuorvexProtocol::TickRecord::kKindQuote:
        return ReadAt<_QXTIME>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_QUOTE_RECORD, dateTime));
    default: return _QXTIME();
    }
}

unsigned int QXTickHistoryDBResponseParser::GetTradeLastExchange() const {
    if (!IsValid()) return 0;
    return ReadAt<unsigned int>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_TRADE_RECORD, lastExchange));
}

// The four conditions start at offset 8 of a trade record and sit at any address. Copy each out,
// or use GetTradeCondition.
unsigned int* QXTickHistoryDBResponseParser::GetTradeConditions() const {
    if (!IsValid()) return nullptr;
    return reinterpret_cast<unsigned int*>(m_pCurrentRecord + offsetof(_QXTICKHISTORY_TRADE_RECORD, tradeConditions));
}

// Indexes 0 to 3 are read; any other index returns 0.
unsigned int QXTickHistoryDBResponseParser::GetTradeCondition(unsigned int index) const {
    const unsigned int conditionCount = QuorvexProtocol::TickRecord::kTradeConditionCount;
    if (!IsValid() || index >= conditionCount) return 0;
    // For example, index 2 is copied from offset 8 + 2 * 4 = 16 of the record.
    return ReadAt<unsigned int>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_TRADE_RECORD, tradeConditions) +
                                                      index * sizeof(unsigned int));
}

_QXPRICE QXTickHistoryDBResponseParser::GetTradeLastPrice() const {
    if (!IsValid()) return _QXPRICE();
    return ReadAt<_QXPRICE>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_TRADE_RECORD, lastPrice));
}

unsigned int QXTickHistoryDBResponseParser::GetTradeLastSize() const {
    if (!IsValid()) return 0;
    return ReadAt<unsigned int>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_TRADE_RECORD, lastSize));
}

unsigned int QXTickHistoryDBResponseParser::GetQuoteBidExchange() const {
    if (!IsValid()) return 0;
    return ReadAt<unsigned int>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_QUOTE_RECORD, bidExchange));
}

unsigned int QXTickHistoryDBResponseParser::GetQuoteAskExchange() const {
    if (!IsValid()) return 0;
    return ReadAt<unsigned int>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_QUOTE_RECORD, askExchange));
}

unsigned int QXTickHistoryDBResponseParser::GetQuoteCondition() const {
    if (!IsValid()) return 0;
    return ReadAt<unsigned int>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_QUOTE_RECORD, quoteCondition));
}

_QXPRICE QXTickHistoryDBResponseParser::GetQuoteBidPrice() const {
    if (!IsValid()) return _QXPRICE();
    return ReadAt<_QXPRICE>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_QUOTE_RECORD, bidPrice));
}

_QXPRICE QXTickHistoryDBResponseParser::GetQuoteAskPrice() const {
    if (!IsValid()) return _QXPRICE();
    return ReadAt<_QXPRICE>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_QUOTE_RECORD, askPrice));
}

unsigned int QXTickHistoryDBResponseParser::GetQuoteBidSize() const {
    if (!IsValid()) return 0;
    return ReadAt<unsigned int>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_QUOTE_RECORD, bidSize));
}

unsigned int QXTickHistoryDBResponseParser::GetQuoteAskSize() const {
    if (!IsValid()) return 0;
    return ReadAt<unsigned int>(m_pCurrentRecord, offsetof(_QXTICKHISTORY_QUOTE_RECORD, askSize));
}
