// Read-only cursors over the response records. Build one inside the
// response callback on the pointer it received; a null record makes every
// getter return its zero value. The stepping conventions differ by class:
//  - bar and tick parsers: MoveToNextRecord may step one past the last record
//    and then reports false. MoveToFirstRecord returns true also when the
//    response holds no record at all (an unknown symbol, an empty range),
//    and every getter then returns its zero value: a loop that trusts it
//    reads one all-zero record. Loop by GetRecordCount:
//
//        QXBarHistoryDbResponseParser bars(response);
//        const unsigned int count = bars.GetRecordCount();  // 0: no bar
//        bars.MoveToFirstRecord();
//        for (unsigned int i = 0; i < count; ++i) {
//            if (i > 0) bars.MoveToNextRecord();
//            Print(bars.GetDateTime(), bars.GetClose());
//        }
//
//  - market movers parser: MoveToNextRecord reports true also when it steps
//    past the last list, so test IsValid before reading;
//  - quote-db and quote stream parsers never step past the last entry or item.
#ifndef QUORVEX_QX_RESPONSE_PARSERS_H
#define QUORVEX_QX_RESPONSE_PARSERS_H

#include "QuorvexServerAPI.h"

class QX_EXPORT QXBarHistoryDbResponseParser {
public:
    explicit QXBarHistoryDbResponseParser(_QXBARHISTORY_RESPONSE* response);
    virtual ~QXBarHistoryDbResponseParser();

    bool IsValid() const;
    // True also when there is no record: loop by GetRecordCount (above).
    bool MoveToFirstRecord();
    bool MoveToNextRecord();
    _QXSYMBOL* GetSymbol() const;
    unsigned int GetSymbolStatus() const;
    unsigned int GetRecordCount() const;
    _QXPRICE GetOpen() const;
    _QXPRICE GetHigh() const;
    _QXPRICE GetLow() const;
    _QXPRICE GetClose() const;
    unsigned long long GetVolume() const;
    _QXTIME GetDateTime() const;

private:
    const _QXBARHISTORY_RECORD* CurrentBar() const;
    _QXBARHISTORY_RESPONSE* m_pResponse;
    unsigned int m_nBarIndex;
};

class QX_EXPORT QXMarketMoversDbResponseParser {
public:
    explicit QXMarketMoversDbResponseParser(_QXMARKET_MOVERSDB_RESPONSE* response);
    virtual ~QXMarketMoversDbResponseParser();

    bool IsValid() const;
    bool MoveToFirstRecord();
    bool MoveToNextRecord();
    bool MoveToFirstItem();
    bool MoveToNextItem();
    unsigned int GetRecordCount() const;
    _QXMARKET_MOVERS_LIST* GetCurrentRecord() const;
    _QXSYMBOL* GetRecordSymbol() const;
    unsigned int GetRecordSymbolStatus() const;
    _QXMARKET_MOVERS_ITEM* GetCurrentItem() const;
    _QXSYMBOL* GetItemSymbol() const;
    _QXPRICE GetItemLastPrice() const;
    _QXPRICE GetItemClosePrice() const;
    unsigned long long GetItemVolume() const;
    _QXTIME GetItemLastDateTime() const;

private:
    _QXMARKET_MOVERSDB_RESPONSE* m_pResponse;
    unsigned int m_nListIndex;
    unsigned int m_nItemIndex;
};

class QX_EXPORT QXQuoteDbResponseParser {
public:
    QXQuoteDbResponseParser(_QXQUOTEDB_RESPONSE* first, unsigned int count);
    virtual ~QXQuoteDbResponseParser();

    bool IsValid() const;
    bool MoveToFirstResponse();
    bool MoveToNextResponse();
    bool MoveToFirstDataItem();
    bool MoveToNextDataItem();
    unsigned short GetSymbolCount() const;
    _QXSYMBOL* GetSymbol() const;
    unsigned int GetSymbolStatus() const;
    unsigned short GetDataItemCount() const;
    unsigned int GetDataItemQuoteFieldType() const;
    unsigned int GetDataItemFieldStatus() const;
    unsigned int GetDataItemDataType() const;
    // The current item's data bytes, read by GetDataItemDataType as listed
    // at _QXQUOTEDB_DATA_ITEM; returned also when the item carries none
    // (GetDataItemFieldStatus not 1). Not aligned: copy the value out.
    unsigned char* GetDataItemData() const;

private:
    bool HasResponse() const;
    _QXQUOTEDB_RESPONSE* m_pFirst;
    unsigned int m_nCount;
    unsigned int m_nEntryIndex;
    unsigned int m_nItemIndex;
    unsigned char* m_pCurrentEntry;
    unsigned char* m_pCurrentItem;
};

class QX_EXPORT QXQuoteStreamResponseParser {
public:
    explicit QXQuoteStreamResponseParser(_QXQUOTESTREAM_RESPONSE* response);
    virtual ~QXQuoteStreamResponseParser();

    void MoveToBeginning();
    bool MoveToFirstDataItem();
    bool MoveToNextDataItem();
    unsigned int GetResponseType() const;
    _QXSYMBOL* GetSymbol() const;
    unsigned int GetSymbolStatus() const;

private:
    _QXQUOTESTREAM_RESPONSE* m_pResponse;
    unsigned short m_nEntryIndex;
};

class QX_EXPORT QXTickHistoryDBResponseParser {
public:
    explicit QXTickHistoryDBResponseParser(_QXTICKHISTORY_RESPONSE* response);
    ~QXTickHistoryDBResponseParser();

    bool IsValid() const;
    // True also when there is no record: loop by GetRecordCount (above).
    bool MoveToFirstRecord();
    bool MoveToNextRecord();
    _QXSYMBOL* GetSymbol() const;
    unsigned int GetSymbolStatus() const;
    unsigned int GetRecordCount() const;
    unsigned long long GetNextOffset() const;
    _QXTIME GetOffsetDbDate() const;
    unsigned int GetRecordType() const;
    _QXTIME GetRecordDateTime() const;
    unsigned int GetTradeLastExchange() const;
    unsigned int* GetTradeConditions() const;
    unsigned int GetTradeCondition(unsigned int index) const;
    _QXPRICE GetTradeLastPrice() const;
    unsigned int GetTradeLastSize() const;
    unsigned int GetQuoteBidExchange() const;
    unsigned int GetQuoteAskExchange() const;
    unsigned int GetQuoteCondition() const;
    _QXPRICE GetQuoteBidPrice() const;
    _QXPRICE GetQuoteAskPrice() const;
    unsigned int GetQuoteBidSize() const;
    unsigned int GetQuoteAskSize() const;

private:
    _QXTICKHISTORY_RESPONSE* m_pResponse;
    unsigned char* m_pCurrentRecord;
    unsigned int m_nRecordIndex;
};

#endif
