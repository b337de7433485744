// Exported interface of libQuorvexServerAPI.
//
// Everything that crosses the library boundary is declared here: the packed
// records, the enumerations, the callback types, the QX free functions, the
// requestor base class and the response parsers. Records are packed and
// little-endian; their sizes and field offsets are asserted below because
// client code reads them by offset.
//
// Threads. Each session runs threads of its own: a queued-request sender
// and a time-out watcher from QXCreateSession to QXDestroySession; a
// receiving thread and a connection monitor from QXInitSession to
// QXShutdownSession, and with queued delivery a stream queue's thread.
// Callbacks, per callback type:
// - QXSessionStatusCallback, QXLoginResponseCallbackFn, the other response
//   callbacks and QXServerTimeUpdateCallback: the session's receiving thread.
// - QXRequestTimeoutCallbackFn: the session's time-out thread.
// - QXStreamUpdateCallback: trade and quote updates on the receiving thread,
//   or, for a session started with queued delivery, on its stream queue's
//   thread; market movers updates always on the receiving thread.
// The receiving thread starts inside QXInitSession, so callbacks can run
// before it returns: status 3 on a quick connection, and with it whatever
// that callback does (sending the login). Set up what they use first.
// A callback that blocks holds up everything else its thread delivers. A
// stream-update callback that throws costs only its own call: the listeners
// and the session's counters still see the update.
// Records handed to a callback belong to the library and are valid only
// while the callback runs.
//
// Signals: the library blocks no signal, installs no handler and sends
// none, and its writes raise no SIGPIPE. Its threads start with the signal
// mask of the thread that calls QXCreateSession or QXInitSession, so a
// signal sent to the process may be delivered on any of them that does not
// block it, with the process's disposition (for SIGINT by default: the
// process ends). A program that waits for a signal (sigwait, signalfd, say
// for SIGINT) blocks it with pthread_sigmask in its main thread before
// QXInitAPI and before starting threads of its own: every thread started
// later, the library's included, inherits the block.
#ifndef QUORVEX_SERVER_API_H
#define QUORVEX_SERVER_API_H

#include <cstddef>

#if defined(__GNUC__)
#define QX_EXPORT __attribute__((visibility("default")))
#else
#define QX_EXPORT
#endif

#pragma pack(push, 1)

// ---------------------------------------------------------------- basic records

// A symbol: its text and three character codes, each passed to the service
// as given. The library itself tells only an option ('O') from the rest: the
// text of an option is read as the 21-character option form and packed;
// any other text travels as its first 11 characters, one byte each. The
// codes in use (the feed server's symbol texts and the service's stream
// updates use these):
//   symbolType    'S' stock, 'I' index, 'O' option, 'C' currency, and 'B'
//                 and 'M', two more kinds of the service
//   exchangeType  a letter naming the exchange ('N', 'Q', ...; 'F' with
//                 currencies), or ' ' (blank) for none given
//   countryType   'U' United States (the feed server's default),
//                 'I' international (currencies), 'C' Canada
// The feed server writes 'S', ' ', 'U' for a plain text such as IBM,
// 'I', ' ', 'U' for an index (its $QVXCOMP goes as the text QVXCOMP) and
// 'C', 'F', 'I' for a currency pair (EUR/USD goes as EUR-USD); the
// simulated service finds a symbol by its text alone and names the options
// of its chains 'O', 'O', 'U'. The codes are part of the symbol: a stream
// subscription and a listener's filter match text and all three codes, so
// X with exchange 'N' is another symbol than X with exchange ' '. A stream
// update names its symbol as the subscription sent it, text and codes, and
// updates for a symbol the session has not subscribed so are dropped: a
// listener's filter filled with the symbols of the subscription matches
// its updates.
struct _QXSYMBOL {
    unsigned short symbol[30];   // UTF-16 text, 0-terminated when shorter
    unsigned char symbolType;    // 'O' marks an option
    unsigned char exchangeType;  // QXExchangeType, a character code
    unsigned char countryType;   // QXCountryType, a character code
};

// A date and a time of day as the service gives them. The library converts
// no time and reads no clock for them: the times of records and callbacks
// (login and server time, history, quote fields, stream updates) are the
// service's, passed on unchanged with no time zone applied, and the times
// of requests go to the service as given. Which clock and zone each is in
// is the service's; the README says what the simulated service stamps. A
// stream update carries a whole time, or the milliseconds since the
// previous trade (or quote) update of its symbol, which the library adds
// to that update's time of day without touching the date: past midnight
// the hour reads 24 or more until the service sends a whole time again.
struct _QXTIME {
    unsigned short year;
    unsigned short month;
    unsigned short dayOfWeek;    // never computed by the library: always 0
    unsigned short day;
    unsigned short hour;
    unsigned short minute;
    unsigned short second;
    unsigned short milliseconds;
};

struct _QXPRICE {
    double price;
    unsigned char precision;     // number of decimal places
};

// The API user id (QXSetAPIUserId): the account's API key, 32 hexadecimal
// digits, as 16 bytes in GUID byte order. Each pair of digits is one byte;
// the first 4-byte group and the two 2-byte groups after it are reversed,
// the last 8 bytes stay in order: pairs 1-4 fill bytes 3, 2, 1, 0, pairs 5-6
// bytes 5, 4, pairs 7-8 bytes 7, 6, and pairs 9-16 bytes 8 to 15. Bytes in
// the order of the text are not caught anywhere: the service refuses the
// login and says nothing more. For example the key
//     00112233445566778899AABBCCDDEEFF
// is the id
//     { 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
//       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF }
struct _QXGUID {
    unsigned char bytes[16];
};

// ---------------------------------------------------------------- response records
// symbolStatus, in every record that has one: 1 when the service knows the
// symbol and its data follow. Other values are the service's and pass
// through: the simulated service sends 2, with no records and no items, for
// a symbol it does not know or has no data for.

struct _QXLOGIN_RESPONSE {
    unsigned int loginResponse;  // QXLoginResponseType
    unsigned char loginData[255];
    _QXTIME serverTime;
};

// Bar history: a 71-byte head followed by recordCount bars.
struct _QXBARHISTORY_RESPONSE {
    _QXSYMBOL symbol;
    unsigned int symbolStatus;   // 1: data follow
    unsigned int recordCount;
};

struct _QXBARHISTORY_RECORD {
    _QXPRICE open;
    _QXPRICE high;
    _QXPRICE low;
    _QXPRICE close;
    unsigned long long volume;
    _QXTIME dateTime;
};

// Tick history: a 95-byte head followed by recordCount trade (53 bytes) and
// quote (58 bytes) records, mixed.
struct _QXTICKHISTORY_RESPONSE {
    _QXSYMBOL symbol;
    unsigned int symbolStatus;
    unsigned int recordCount;
    unsigned long long nextOffset;  // all ones for a plain tick request
    _QXTIME offsetDbDate;
};

struct _QXTICKHISTORY_TRADE_RECORD {
    unsigned int recordType;        // 1
    unsigned int lastExchange;
    unsigned int tradeConditions[4];
    _QXPRICE lastPrice;
    unsigned int lastSize;
    _QXTIME dateTime;
};

struct _QXTICKHISTORY_QUOTE_RECORD {
    unsigned int recordType;        // 2
    unsigned int bidExchange;
    unsigned int askExchange;
    unsigned int quoteCondition;
    _QXPRICE bidPrice;
    _QXPRICE askPrice;
    unsigned int bidSize;
    unsigned int askSize;
    _QXTIME dateTime;
};

struct _QXMARKET_MOVERS_ITEM {
    _QXSYMBOL symbol;
    unsigned short name[100];
    _QXPRICE lastPrice;
    _QXPRICE closePrice;
    unsigned long long volume;
    _QXTIME lastDateTime;
};

enum { QX_MARKET_MOVERS_ITEMS_PER_LIST = 15 };

struct _QXMARKET_MOVERS_LIST {
    _QXSYMBOL symbol;
    unsigned int symbolStatus;
    _QXMARKET_MOVERS_ITEM items[QX_MARKET_MOVERS_ITEMS_PER_LIST];
};

// Market movers snapshot: an 8-byte head followed by recordCount lists.
struct _QXMARKET_MOVERSDB_RESPONSE {
    unsigned int responseType;
    unsigned int recordCount;
};

struct _QXMARKET_MOVERS_STREAM_RESPONSE {
    unsigned int responseType;
};

struct _QXMARKET_MOVERS_STREAM_UPDATE {
    _QXSYMBOL symbol;
    unsigned int symbolStatus;
    _QXMARKET_MOVERS_ITEM items[QX_MARKET_MOVERS_ITEMS_PER_LIST];
    _QXTIME dateTime;
};

// Quote db: entries of a 69-byte head followed by dataItemCount items, each a
// 12-byte head followed by its data bytes.
struct _QXQUOTEDB_RESPONSE {
    _QXSYMBOL symbol;
    unsigned int symbolStatus;
    unsigned short dataItemCount;
};

// A data item's data bytes follow its head only when fieldStatus is 1 and
// dataType is 1 to 11. They sit at any address: copy them out (memcpy)
// before reading. By dataType they hold:
//    0      nothing
//    1      one 8-bit character
//    2      a length byte n, then n bytes
//    3      unsigned int (32 bits)
//    4      unsigned long long (64 bits)
//    5      int (signed, 32 bits)
//    6      long long (signed, 64 bits)
//    7      _QXPRICE (9 bytes: a double and its number of decimal places)
//    8      8-bit text and its NUL
//    9      16-bit (UTF-16) text and its 0 unit
//    10     _QXTIME (16 bytes)
//    11     double (64-bit IEEE)
//    12 up  nothing
// Which fields there are, and the type each comes with, is the service's.
struct _QXQUOTEDB_DATA_ITEM {
    unsigned int quoteFieldType;
    unsigned int fieldStatus;    // 1: the item carries data
    unsigned int dataType;       // what the data bytes hold, above
};

// Quote stream response: a 6-byte head followed by symbolCount entries.
struct _QXQUOTESTREAM_RESPONSE {
    unsigned int responseType;
    unsigned short symbolCount;
};

struct _QXQUOTESTREAM_RESPONSE_ENTRY {
    _QXSYMBOL symbol;
    unsigned int symbolStatus;
};

struct _QXQUOTESTREAM_TRADE_UPDATE {
    _QXSYMBOL symbol;
    unsigned int flags;
    unsigned int tradeConditions[4];
    unsigned int lastExchange;
    _QXPRICE lastPrice;
    unsigned int lastSize;
    _QXTIME dateTime;
};

struct _QXQUOTESTREAM_QUOTE_UPDATE {
    _QXSYMBOL symbol;
    unsigned int quoteCondition;
    unsigned int bidExchange;
    unsigned int askExchange;
    _QXPRICE bidPrice;
    _QXPRICE askPrice;
    unsigned int bidSize;
    unsigned int askSize;
    _QXTIME dateTime;
};

// Update type 3. The service's refresh updates are counted, never decoded,
// so the library never fills this record; it names the symbol only.
struct _QXQUOTESTREAM_REFRESH_UPDATE {
    _QXSYMBOL symbol;
};

enum QXStreamUpdateType : unsigned int {
    StreamUpdateTrade = 1,
    StreamUpdateQuote = 2,
    StreamUpdateRefresh = 3,
    StreamUpdateMarketMovers = 4,
};

struct _QXSTREAM_UPDATE {
    unsigned int updateType;     // QXStreamUpdateType
    union {
        _QXQUOTESTREAM_TRADE_UPDATE trade;
        _QXQUOTESTREAM_QUOTE_UPDATE quote;
        _QXQUOTESTREAM_REFRESH_UPDATE refresh;
        _QXMARKET_MOVERS_STREAM_UPDATE marketMovers;
    } update;
};

struct _QXSECTORLIST_RECORD {
    unsigned short primaryName[100];
    unsigned short secondaryName[100];
};

struct _QXMARKET_HOLIDAYSLIST_ITEM {
    unsigned int code1;
    unsigned int code2;
    unsigned int code3;
    _QXTIME beginDateTime;
    _QXTIME endDateTime;
};

#pragma pack(pop)

#define QX_ASSERT_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " has a fixed size")
#define QX_ASSERT_OFFSET(type, field, off) \
    static_assert(offsetof(type, field) == (off), #type "." #field " has a fixed offset")

QX_ASSERT_LAYOUT(_QXSYMBOL, 63);
QX_ASSERT_OFFSET(_QXSYMBOL, symbolType, 60);
QX_ASSERT_OFFSET(_QXSYMBOL, exchangeType, 61);
QX_ASSERT_OFFSET(_QXSYMBOL, countryType, 62);
QX_ASSERT_LAYOUT(_QXTIME, 16);
QX_ASSERT_OFFSET(_QXTIME, milliseconds, 14);
QX_ASSERT_LAYOUT(_QXPRICE, 9);
QX_ASSERT_OFFSET(_QXPRICE, precision, 8);
QX_ASSERT_LAYOUT(_QXGUID, 16);

QX_ASSERT_LAYOUT(_QXLOGIN_RESPONSE, 275);
QX_ASSERT_OFFSET(_QXLOGIN_RESPONSE, loginData, 4);
QX_ASSERT_OFFSET(_QXLOGIN_RESPONSE, serverTime, 259);

QX_ASSERT_LAYOUT(_QXBARHISTORY_RESPONSE, 71);
QX_ASSERT_OFFSET(_QXBARHISTORY_RESPONSE, symbolStatus, 63);
QX_ASSERT_OFFSET(_QXBARHISTORY_RESPONSE, recordCount, 67);
QX_ASSERT_LAYOUT(_QXBARHISTORY_RECORD, 60);
QX_ASSERT_OFFSET(_QXBARHISTORY_RECORD, high, 9);
QX_ASSERT_OFFSET(_QXBARHISTORY_RECORD, low, 18);
QX_ASSERT_OFFSET(_QXBARHISTORY_RECORD, close, 27);
QX_ASSERT_OFFSET(_QXBARHISTORY_RECORD, volume, 36);
QX_ASSERT_OFFSET(_QXBARHISTORY_RECORD, dateTime, 44);

QX_ASSERT_LAYOUT(_QXTICKHISTORY_RESPONSE, 95);
QX_ASSERT_OFFSET(_QXTICKHISTORY_RESPONSE, symbolStatus, 63);
QX_ASSERT_OFFSET(_QXTICKHISTORY_RESPONSE, recordCount, 67);
QX_ASSERT_OFFSET(_QXTICKHISTORY_RESPONSE, nextOffset, 71);
QX_ASSERT_OFFSET(_QXTICKHISTORY_RESPONSE, offsetDbDate, 79);
QX_ASSERT_LAYOUT(_QXTICKHISTORY_TRADE_RECORD, 53);
QX_ASSERT_OFFSET(_QXTICKHISTORY_TRADE_RECORD, lastExchange, 4);
QX_ASSERT_OFFSET(_QXTICKHISTORY_TRADE_RECORD, tradeConditions, 8);
QX_ASSERT_OFFSET(_QXTICKHISTORY_TRADE_RECORD, lastPrice, 24);
QX_ASSERT_OFFSET(_QXTICKHISTORY_TRADE_RECORD, lastSize, 33);
QX_ASSERT_OFFSET(_QXTICKHISTORY_TRADE_RECORD, dateTime, 37);
QX_ASSERT_LAYOUT(_QXTICKHISTORY_QUOTE_RECORD, 58);
QX_ASSERT_OFFSET(_QXTICKHISTORY_QUOTE_RECORD, bidExchange, 4);
QX_ASSERT_OFFSET(_QXTICKHISTORY_QUOTE_RECORD, askExchange, 8);
QX_ASSERT_OFFSET(_QXTICKHISTORY_QUOTE_RECORD, quoteCondition, 12);
QX_ASSERT_OFFSET(_QXTICKHISTORY_QUOTE_RECORD, bidPrice, 16);
QX_ASSERT_OFFSET(_QXTICKHISTORY_QUOTE_RECORD, askPrice, 25);
QX_ASSERT_OFFSET(_QXTICKHISTORY_QUOTE_RECORD, bidSize, 34);
QX_ASSERT_OFFSET(_QXTICKHISTORY_QUOTE_RECORD, askSize, 38);
QX_ASSERT_OFFSET(_QXTICKHISTORY_QUOTE_RECORD, dateTime, 42);

QX_ASSERT_LAYOUT(_QXMARKET_MOVERS_ITEM, 305);
QX_ASSERT_OFFSET(_QXMARKET_MOVERS_ITEM, name, 63);
QX_ASSERT_OFFSET(_QXMARKET_MOVERS_ITEM, lastPrice, 263);
QX_ASSERT_OFFSET(_QXMARKET_MOVERS_ITEM, closePrice, 272);
QX_ASSERT_OFFSET(_QXMARKET_MOVERS_ITEM, volume, 281);
QX_ASSERT_OFFSET(_QXMARKET_MOVERS_ITEM, lastDateTime, 289);
QX_ASSERT_LAYOUT(_QXMARKET_MOVERS_LIST, 4642);
QX_ASSERT_OFFSET(_QXMARKET_MOVERS_LIST, symbolStatus, 63);
QX_ASSERT_OFFSET(_QXMARKET_MOVERS_LIST, items, 67);
QX_ASSERT_LAYOUT(_QXMARKET_MOVERSDB_RESPONSE, 8);
QX_ASSERT_OFFSET(_QXMARKET_MOVERSDB_RESPONSE, recordCount, 4);
QX_ASSERT_LAYOUT(_QXMARKET_MOVERS_STREAM_RESPONSE, 4);
QX_ASSERT_LAYOUT(_QXMARKET_MOVERS_STREAM_UPDATE, 4658);
QX_ASSERT_OFFSET(_QXMARKET_MOVERS_STREAM_UPDATE, symbolStatus, 63);
QX_ASSERT_OFFSET(_QXMARKET_MOVERS_STREAM_UPDATE, items, 67);
QX_ASSERT_OFFSET(_QXMARKET_MOVERS_STREAM_UPDATE, dateTime, 4642);

QX_ASSERT_LAYOUT(_QXQUOTEDB_RESPONSE, 69);
QX_ASSERT_OFFSET(_QXQUOTEDB_RESPONSE, symbolStatus, 63);
QX_ASSERT_OFFSET(_QXQUOTEDB_RESPONSE, dataItemCount, 67);
QX_ASSERT_LAYOUT(_QXQUOTEDB_DATA_ITEM, 12);
QX_ASSERT_OFFSET(_QXQUOTEDB_DATA_ITEM, fieldStatus, 4);
QX_ASSERT_OFFSET(_QXQUOTEDB_DATA_ITEM, dataType, 8);

QX_ASSERT_LAYOUT(_QXQUOTESTREAM_RESPONSE, 6);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_RESPONSE, symbolCount, 4);
QX_ASSERT_LAYOUT(_QXQUOTESTREAM_RESPONSE_ENTRY, 67);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_RESPONSE_ENTRY, symbolStatus, 63);

QX_ASSERT_LAYOUT(_QXQUOTESTREAM_TRADE_UPDATE, 116);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_TRADE_UPDATE, flags, 63);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_TRADE_UPDATE, tradeConditions, 67);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_TRADE_UPDATE, lastExchange, 83);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_TRADE_UPDATE, lastPrice, 87);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_TRADE_UPDATE, lastSize, 96);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_TRADE_UPDATE, dateTime, 100);
QX_ASSERT_LAYOUT(_QXQUOTESTREAM_QUOTE_UPDATE, 117);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_QUOTE_UPDATE, quoteCondition, 63);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_QUOTE_UPDATE, bidExchange, 67);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_QUOTE_UPDATE, askExchange, 71);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_QUOTE_UPDATE, bidPrice, 75);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_QUOTE_UPDATE, askPrice, 84);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_QUOTE_UPDATE, bidSize, 93);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_QUOTE_UPDATE, askSize, 97);
QX_ASSERT_OFFSET(_QXQUOTESTREAM_QUOTE_UPDATE, dateTime, 101);
QX_ASSERT_LAYOUT(_QXQUOTESTREAM_REFRESH_UPDATE, 63);

QX_ASSERT_LAYOUT(_QXSTREAM_UPDATE, 4662);
QX_ASSERT_OFFSET(_QXSTREAM_UPDATE, update, 4);

QX_ASSERT_LAYOUT(_QXSECTORLIST_RECORD, 400);
QX_ASSERT_OFFSET(_QXSECTORLIST_RECORD, secondaryName, 200);
QX_ASSERT_LAYOUT(_QXMARKET_HOLIDAYSLIST_ITEM, 44);
QX_ASSERT_OFFSET(_QXMARKET_HOLIDAYSLIST_ITEM, code2, 4);
QX_ASSERT_OFFSET(_QXMARKET_HOLIDAYSLIST_ITEM, code3, 8);
QX_ASSERT_OFFSET(_QXMARKET_HOLIDAYSLIST_ITEM, beginDateTime, 12);
QX_ASSERT_OFFSET(_QXMARKET_HOLIDAYSLIST_ITEM, endDateTime, 28);

#undef QX_ASSERT_LAYOUT
#undef QX_ASSERT_OFFSET

// ---------------------------------------------------------------- enumerations
// 32-bit in the interface. Only the values the library itself acts on carry
// names; the others are the service's and pass through unchanged.

// Session status, given to the status callback on the receiving thread:
// 3  a connection is up (again) and the request table has just been
//    emptied; nothing is logged in: the application logs in now.
// 1  the connection ended: lost (closed by the service, a failed read, a
//    frame from the service that announces more than 256 MiB); closed by
//    the dead-link monitor, after 30 s in which no whole frame came from
//    the service (counted from the connection's start or its latest frame;
//    the bytes of an unfinished frame do not count, and nothing is sent to
//    keep a link alive); ended by a frame that could not be written within
//    the write limit of about 10 s (see QXSendRequest); or closed by
//    QXShutdownSession or QXDestroySession, also when they are called
//    from a callback (from one of the session's own: once that callback
//    has returned). After QXDestroySession the handle is dead: that last
//    status callback must not use it. Unless stopped, the session connects
//    again by itself.
// 2  the service ended the session because the same user logged in
//    elsewhere. The session never connects again: after QXShutdownSession
//    a new QXInitSession returns true but makes no connection; a new
//    session is needed.
// Status 1 and 2 follow a 3. While no connection can be made (nothing
// listening, a host that does not answer, a host name that does not
// resolve) nothing is reported and the session keeps trying until it is
// shut down: a connection attempt waits up to 10 s for an answer, a failed
// round (one attempt per address of the host) is followed by a pause of
// 1 s, and so is a connection that ended within 1 s of being made. The
// host name is looked up when the session starts (QXInitSession): while
// that look-up fails it is tried again every 0.5 s; once it has succeeded,
// the addresses it gave serve every reconnection of that run, and a name
// that later points elsewhere is looked up again only by the next
// QXInitSession (after QXShutdownSession).
enum QXSessionStatusType : unsigned int {
    SessionStatusDisconnected = 1,
    SessionStatusDisconnectedDuplicateLogin = 2,
    SessionStatusConnected = 3,
};

enum QXLoginResponseType : unsigned int {
    LoginResponseSuccess = 1,
    LoginResponseInvalidUserid = 2,
    LoginResponseInvalidPassword = 3,
    LoginResponseInvalidRequest = 4,
    LoginResponseLoginDenied = 5,
    LoginResponseServerError = 6,
};

enum QXSessionTotalRecvedMsgType : unsigned int {
    SessionTotalRecvedQuoteMsgs = 0,
    SessionTotalRecvedTradeMsgs = 1,
    SessionTotalRecvedRefreshMsgs = 2,
};

// Stream request types come in pairs, 1/2, 3/4 and 5/6: odd values
// subscribe, even values withdraw a subscription of the same pair; 0 and
// values above 6 go to the service as given and are recorded nowhere. The
// session counts each symbol's subscriptions per pair and renews every
// pair after each successful login with its subscribing type (1, 3 or 5).
// What the service streams under each pair is the service's: the simulated
// service pushes a symbol's trades and quotes under every pair. In the
// library the pairs differ only at a listener's filter (AddSymbols): 1/2
// passes trades, quotes and market movers, 3/4 quotes only, 5/6 trades
// only. The stream-update callback, and a listener built with deliverAll,
// get every update the session delivers, whatever the pair.
enum QXStreamRequestType : unsigned int {
    StreamRequestSubscribe = 1,
    StreamRequestUnsubscribe = 2,
    StreamRequestSubscribe2 = 3,
    StreamRequestUnsubscribe2 = 4,
    StreamRequestSubscribe3 = 5,
    StreamRequestUnsubscribe3 = 6,
};

// The option chain (3): the key (QXCreateConstituentListRequest) is the
// underlying stock's symbol text, as in its _QXSYMBOL (QRVX), without the
// codes. The answer lists the options as _QXSYMBOLs: symbolType 'O', the
// exchange and country codes the service gives them (the simulated
// service: 'O' and 'U') and the 21-character option text; pass them back
// unchanged to a quote or stream request. A key that names no stock (a
// symbol the service does not know, an index, a currency pair) gives an
// empty list: the callback gets null and 0, as for a stock without
// options. This callback has no response type or symbol status, so nothing
// tells these cases apart.
enum QXConstituentListType : unsigned int {
    ConstituentListOptionChain = 3,
};

// Bar history type, intraday minutes and cursor go to the service as one
// byte each; what they mean is the service's. The simulated service, and
// the feed server's /barData, read them so:
//   type 0 intraday: bars of intradayMinutes minutes (0 counts as 1), cut
//          from the session's open and dated by their first minute;
//   type 1 daily, type 2 weekly (dated by the Monday): intradayMinutes is
//          not read.
// Range form: the bars that start from begin to end, both included; daily
// bars compare dates, weekly bars the weeks of the two dates. Begin and end
// go as given, down to the millisecond (dayOfWeek is not sent). Tick
// history ranges likewise hold the ticks from begin to end, both included.
// Time, count and cursor form: cursor 0 gives the `count` bars or ticks up
// to and including the time, cursor 1 those from the time on. Count form:
// the latest `count`.
enum QXBarHistoryType : unsigned int {};
enum QXCursorType : unsigned int {};
enum QXExchangeType : unsigned int {};
enum QXCountryType : unsigned int {};
enum QXQuoteFieldType : unsigned int {};

// Response types: the packet's byte, passed through. 1 means success where a
// record depends on it (quote db, quote stream, movers stream).
// Bar and tick history: 1 is the service's success, any other value is the
// service's too, and whatever the type the callback gets the record: the
// symbol as asked, its symbolStatus and the records the packet holds
// (recordCount of them, perhaps 0). The simulated service answers 1, or 2
// with no records for a request it cannot serve: a date or time that does
// not exist (February 30, hour 24), a history type above 2, a cursor other
// than 0 and 1 in the time, count and cursor form; symbolStatus is then
// still 1 for a symbol it knows, and a tick request from an offset has its
// date as asked in offsetDbDate. A request it serves but has nothing for
// (a range without trading days) gives 1 and no records; a symbol it does
// not know gives symbolStatus 2 and no records.
enum QXBarHistoryResponseType : unsigned int {};
enum QXTickHistoryResponseType : unsigned int {};
enum QXMarketMoversDbResponseType : unsigned int {};
enum QXQuoteDbResponseType : unsigned int {};
enum QXStreamResponseType : unsigned int {};

// ---------------------------------------------------------------- callback types

typedef void (*QXSessionStatusCallback)(unsigned long long session, QXSessionStatusType status);
typedef void (*QXServerTimeUpdateCallback)(_QXTIME* time);
typedef void (*QXStreamUpdateCallback)(_QXSTREAM_UPDATE* update);
// Time-outs (timeoutMs of QXSendRequest and of the requestor's Send methods)
// count in whole seconds of the local wall clock. A request is stamped with
// the wall-clock second in which it is sent (a request held back by the
// in-flight limit of three per request type: the second in which it is
// finally written), and it times out once the clock reaches that second plus
// timeoutMs rounded up to whole seconds. In real time that is more than
// ceil(timeoutMs / 1000) - 1 and at most ceil(timeoutMs / 1000) seconds after
// sending, plus about 10 ms: every time-out from 1 to 1000 ms fires at the
// next turn of the second, anywhere from at once to 1 s after sending; 1001
// to 2000 ms at the second turn; 30000 ms after 29 to 30 s. A time-out of 0
// never fires; 2^31 ms and more fire at once. Setting the clock moves
// pending time-outs with it.
typedef void (*QXRequestTimeoutCallbackFn)(unsigned long long request);

typedef void (*QXLoginResponseCallbackFn)(unsigned long long session, unsigned long long request,
                                          _QXLOGIN_RESPONSE* response);
typedef void (*QXBarHistoryResponseCallbackFn)(unsigned long long request, QXBarHistoryResponseType type,
                                               _QXBARHISTORY_RESPONSE* response);
typedef void (*QXTickHistoryResponseCallbackFn)(unsigned long long request, QXTickHistoryResponseType type,
                                                _QXTICKHISTORY_RESPONSE* response);
typedef void (*QXMarketMoversDbResponseCallbackFn)(unsigned long long request, QXMarketMoversDbResponseType type,
                                                   _QXMARKET_MOVERSDB_RESPONSE* response);
typedef void (*QXMarketMoversStreamResponseCallbackFn)(unsigned long long request, QXStreamResponseType type,
                                                       _QXMARKET_MOVERS_STREAM_RESPONSE* response);
typedef void (*QXQuoteDbResponseCallbackFn)(unsigned long long request, QXQuoteDbResponseType type,
                                            _QXQUOTEDB_RESPONSE* first, unsigned int count);
typedef void (*QXQuoteStreamResponseCallbackFn)(unsigned long long request, QXStreamResponseType type,
                                                _QXQUOTESTREAM_RESPONSE* response, unsigned int sizeInBytes);
typedef void (*QXMarketHolidaysResponseCallbackFn)(unsigned long long request, _QXMARKET_HOLIDAYSLIST_ITEM* items,
                                                   unsigned int count);
typedef void (*QXSectorListResponseCallbackFn)(unsigned long long request, _QXSECTORLIST_RECORD* records,
                                               unsigned int count);
typedef void (*QXConstituentListResponseCallbackFn)(unsigned long long request, _QXSYMBOL* symbols,
                                                    unsigned int count);

// ---------------------------------------------------------------- library and sessions

QX_EXPORT unsigned int QXGetAPIVersion();
QX_EXPORT bool QXInitAPI();
// Destroy every session, and every requestor and listener, first: this
// frees the requestors' map and the listeners' list. A session left running
// keeps its connection and threads, but while the library is shut down
// every call on it returns false or 0 and does nothing (it cannot be shut
// down either), and none of its callbacks runs: what the service sends and
// the status changes are lost, time-outs wait. After a new QXInitAPI its
// callbacks run again and it can be shut down and destroyed.
// May be called from inside any callback. From a stream handler it takes
// effect at once (the rest of that update's delivery reaches no listener)
// and the listener list is freed once the delivery under way on that thread
// is over. It waits for no library thread to end, from any thread; it waits
// only until no stream delivery is under way on another thread (the
// handlers running there have returned) and no listener is being
// constructed or destroyed there.
QX_EXPORT bool QXShutdownAPI();

// A session handle is valid from QXCreateSession until QXDestroySession is
// called on it. Handles are not checked: using one after its session was
// destroyed, from any thread or callback, is undefined. A requestor uses
// its session's handle up to the end of its destructor (it closes its
// requests there): destroy requestors before their session. The handle 0
// names no session: every function returns false or 0 or does nothing.
QX_EXPORT unsigned long long QXCreateSession();
// Set before QXInitSession: the API key in the byte order shown at _QXGUID.
QX_EXPORT bool QXSetAPIUserId(unsigned long long session, _QXGUID* id);
// Starts the session's receiving thread and monitor, which connect to
// port 443 of `host`, a host name or address (looked up as told at
// QXSessionStatusType). `backupHost` is not used (it may be null), and
// `port` is kept but not used: the service port is always 443. Callbacks
// can run before this returns (see Threads at the top). False for a
// session that is already started, and when called from one of the
// session's own callbacks. From an application thread it first waits for
// the threads of the session's last run to end. From a library thread
// (inside a callback of another session) it waits for no thread: false
// while the last run's threads are still ending, or while an application
// thread is starting or stopping the session.
QX_EXPORT bool QXInitSession(unsigned long long session, const char* host, const char* backupHost, unsigned int port,
                             QXSessionStatusCallback statusCallback, bool queueStreamUpdates);
// Stops the session's connection and its delivery thread. Once it has
// begun, no further stream update of the session reaches its listeners or
// its stream-update callback (called from a handler, the update being
// delivered still reaches the listeners after that handler's, as every
// delivery under way completes). Starts and shut-downs of one session are
// serialised. May be called from any callback.
// - From an application thread it returns once the session's receiving
//   thread, monitor and delivery thread have ended (a callback running on
//   one of them has returned).
// - From a library thread (inside any callback of any session) it waits for
//   no thread, since that thread may be inside a callback that is stopping
//   the caller's own session in turn: it stops the session and returns. The
//   threads end by themselves (one inside a callback when the callback
//   returns); the session's next start, shut-down or destroy from an
//   application thread joins them.
QX_EXPORT void QXShutdownSession(unsigned long long session);
// Stops and frees the session; the handle is dead once it has been called.
// - From an application thread it returns once every thread of the session
//   has ended (a callback running on one of them has returned) and the
//   session is freed.
// - From a library thread (inside any callback of any session, the
//   session's own included) it waits for no thread: it stops the session and
//   returns, and the session is freed once its threads have ended, by the
//   last of them.
QX_EXPORT void QXDestroySession(unsigned long long session);
QX_EXPORT bool QXSetServerTimeUpdateCallback(unsigned long long session, QXServerTimeUpdateCallback callback);
QX_EXPORT bool QXSetStreamUpdateCallback(unsigned long long session, QXStreamUpdateCallback callback);
QX_EXPORT unsigned long long QXGetSessionTotalRecvedMsgCount(unsigned long long session,
                                                             QXSessionTotalRecvedMsgType type);
QX_EXPORT unsigned long long QXGetSessionTotalRecvedByteCount(unsigned long long session);
QX_EXPORT unsigned int QXGetSessionQueuedStreamUpdates(unsigned long long session);

// ---------------------------------------------------------------- requests

// Sends a filed request, or leaves it queued while three of its packet id
// are in flight; true when it was written or queued. The request is filed
// by its builder and stays filed while it is written, so its answer can
// reach the response callback (on the receiving thread) before this
// returns: keep what the callback needs, the handle first, in place before
// calling it.
// The frame is written on the calling thread. While the link takes no
// bytes (a service that stops reading, a slow link) the write waits, up to
// the write limit of about 10 s a frame; frames of several threads go out
// one after the other, so a call may first wait for another thread's
// frame. A frame that cannot be written within the limit ends the
// connection: false is returned, status 1 follows, then a new connection
// (status 3). A request left queued returns at once: it is written, oldest
// first, as soon as a place of its packet id is given back (an answer, a
// time-out, QXCloseRequest of a request in flight), and its time-out
// counts from that write. The thread that gives the place back (the
// receiving thread, the time-out watcher, a thread in QXCloseRequest)
// writes it only as far as the link takes it at once; what would wait (a
// frame, or the rest of one) is left to the session's queued-request
// sender, woken at once. So a write that waits delays no report of an answer or a time-out;
// a callback that itself sends a request waits like any other sender.
// A reconnection forgets every filed request: one not yet answered when
// the connection comes up again gets neither its response nor its time-out
// callback, and its handle is unknown from then on. The session-status
// callback ("disconnected", then "connected") is what tells the
// application of it. The first "connected" forgets alike what was sent
// before it, right after QXInitSession say, whether the send returned true
// (the link was just up) or false: send from the status callback of
// "connected" (the login) or after it.
// False: the request is not filed (answered, timed out, closed, forgotten,
// or never made), or it could not be written. With no connection it stays
// filed and holds one of the three places of its packet id: it may be sent
// again, and its time-out still comes and removes it, counted from that
// send. With a time-out of 0 close it (QXCloseRequest), or it holds its
// place until the next "connected". A write that failed or ran past the
// write limit ends the connection, and the next "connected" forgets the
// request. The requestor's Send methods close it themselves.
// Sent again while filed, a request's time-out counts anew from the new
// sending; a time-out of the earlier sending not yet reported is not
// reported, and the request waits for its answer or its own time-out. So a
// time-out callback may send its own request again to keep it. A
// requestor's request cannot be kept so: the requestor closes it once
// OnQXRequestTimeout has returned, sent again or not (see
// QuorvexServerRequestor).
// Stream requests (quote and movers streams) are recorded by the session,
// which sends every recorded subscription again after each successful
// login (of logins sent on one connection before their answers, after the
// last one's alone: the service drops the subscriptions at each).
// Until the login of the present connection has succeeded (no
// connection, a login not yet answered, or refused), a stream request that
// subscribes or withdraws (types 1 to 6) is recorded only: true is
// returned, nothing is written, and the request gets neither response nor
// time-out; the next successful login sends what it recorded. A stream
// request still waiting for a place when a login is sent is not written
// either: it too is carried by that login's renewal, once.
QX_EXPORT bool QXSendRequest(unsigned long long session, unsigned long long request, unsigned int timeoutMs,
                             QXRequestTimeoutCallbackFn timeoutCallback);
QX_EXPORT bool QXCloseRequest(unsigned long long session, unsigned long long request);
// The session's message pump: the connection and the time-out watcher post
// their messages here. `message` is the address of an array of four pointers.
QX_EXPORT void QXRedirectPumpMessage(unsigned long long session, unsigned long long reserved,
                                     unsigned long long message);

QX_EXPORT unsigned long long QXCreateLoginRequest(unsigned long long session, const unsigned short* userId,
                                                  const unsigned short* password,
                                                  QXLoginResponseCallbackFn callback);

QX_EXPORT unsigned long long QXCreateMarketMoversDbRequest(unsigned long long session, _QXSYMBOL* symbols,
                                                           unsigned short count,
                                                           QXMarketMoversDbResponseCallbackFn callback);
QX_EXPORT unsigned long long QXCreateMarketHolidaysRequest(unsigned long long session, unsigned char first,
                                                           unsigned char second, QXExchangeType exchange,
                                                           QXCountryType country,
                                                           QXMarketHolidaysResponseCallbackFn callback);
// Tick history: time, count and cursor form.
QX_EXPORT unsigned long long QXCreateTickHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                                          bool trades, bool quotes, const _QXTIME& time,
                                                          unsigned int count, QXCursorType cursor,
                                                          QXTickHistoryResponseCallbackFn callback);
// Tick history from an offset (at most 100 ticks a page).
QX_EXPORT unsigned long long QXCreateTickHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                                          bool trades, bool quotes, unsigned int count,
                                                          unsigned long long offset, const _QXTIME& date,
                                                          QXTickHistoryResponseCallbackFn callback);
// Tick history: count form.
QX_EXPORT unsigned long long QXCreateTickHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                                          bool trades, bool quotes, unsigned int count,
                                                          QXTickHistoryResponseCallbackFn callback);
// Tick history: range form.
QX_EXPORT unsigned long long QXCreateTickHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                                          bool trades, bool quotes, const _QXTIME& begin,
                                                          const _QXTIME& end,
                                                          QXTickHistoryResponseCallbackFn callback);
// Bar history: time, count and cursor form.
QX_EXPORT unsigned long long QXCreateBarHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                                         QXBarHistoryType type, unsigned char intradayMinutes,
                                                         const _QXTIME& time, unsigned int count,
                                                         QXCursorType cursor,
                                                         QXBarHistoryResponseCallbackFn callback);
// Bar history: count form.
QX_EXPORT unsigned long long QXCreateBarHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                                         QXBarHistoryType type, unsigned char intradayMinutes,
                                                         unsigned int count,
                                                         QXBarHistoryResponseCallbackFn callback);
// Bar history: range form.
QX_EXPORT unsigned long long QXCreateBarHistoryDbRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                                         QXBarHistoryType type, unsigned char intradayMinutes,
                                                         const _QXTIME& begin, const _QXTIME& end,
                                                         QXBarHistoryResponseCallbackFn callback);
QX_EXPORT unsigned long long QXCreateSectorListRequest(unsigned long long session,
                                                       QXSectorListResponseCallbackFn callback);
// An option (symbolType 'O') is named by the 21-character text the library
// itself writes: the root padded with blanks, not 0 units, to 6 characters,
// then yymmdd, 'C' or 'P' and the strike in 5 integer and 3 decimal digits.
// The text ends at its first 0 unit, so a root padded with zeros names an
// option without expiry or strike, one stream for all of that root.
QX_EXPORT unsigned long long QXCreateQuoteStreamRequest(unsigned long long session, _QXSYMBOL* symbols,
                                                        unsigned short count, QXStreamRequestType type,
                                                        QXQuoteStreamResponseCallbackFn callback);
QX_EXPORT unsigned long long QXCreateQuoteDbRequest(unsigned long long session, _QXSYMBOL* symbols,
                                                    unsigned short symbolCount, const QXQuoteFieldType* fields,
                                                    unsigned short fieldCount,
                                                    QXQuoteDbResponseCallbackFn callback);
QX_EXPORT unsigned long long QXCreateMarketMoversStreamRequest(unsigned long long session, const _QXSYMBOL& symbol,
                                                               QXStreamRequestType type,
                                                               QXMarketMoversStreamResponseCallbackFn callback);
// Key: 0-terminated 16-bit text of at most 199 units; null or longer gives 0.
// It goes to the service one byte per unit (the low byte). For the option
// chain, see QXConstituentListType.
QX_EXPORT unsigned long long QXCreateConstituentListRequest(unsigned long long session, QXConstituentListType type,
                                                            const unsigned short* key,
                                                            QXConstituentListResponseCallbackFn callback);

#include "QuorvexServerRequestor.h"
#include "QuorvexStreamListener.h"
#include "QXResponseParsers.h"

#endif
