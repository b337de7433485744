// A snapshot client on the exported interface alone, built and linked as any
// program that uses the library (see README.md): it starts a session, logs
// in each time the connection comes up, asks for one quote snapshot, prints
// it and shuts everything down.
//
//   quote_snapshot HOST APIKEY USERID PASSWORD SYMBOL FIELD [FIELD ...]
//
// HOST is reached on port 443. APIKEY is the account's 32 hexadecimal
// digits. SYMBOL is a plain symbol (such as QRVX) and each FIELD a quote
// field number of the service. Exit status 0 when the snapshot came, 1 when
// it did not, 2 for a wrong command line.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvexServerAPI.h"

namespace {

const unsigned int kServicePort = 443;
const unsigned int kRequestTimeoutMs = 30000;
// A request still pending when the connection drops gets neither answer nor
// time-out, so the program bounds its whole wait itself.
const std::chrono::seconds kAnswerBound(45);

// What the callbacks read besides the session they are handed; set by main
// before the session starts.
std::vector<unsigned short> g_userId, g_password;
_QXSYMBOL g_symbol;
std::vector<QXQuoteFieldType> g_fields;

// The outcome, handed from the library's threads to main.
std::mutex g_mutex;
std::condition_variable g_finished;
bool g_done = false;
bool g_answered = false;

void Finish(bool answered) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_done) return;
    g_done = true;
    g_answered = answered;
    g_finished.notify_all();
}

bool Finished() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_done;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key's digit pairs in GUID byte order (see _QXGUID): the first 4-byte
// group and the two 2-byte groups reversed, the last 8 bytes in order.
bool ApiKeyFromText(const char* text, _QXGUID& id) {
    static const unsigned char kByteOfPair[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    if (std::strlen(text) != 32) return false;
    for (int pair = 0; pair < 16; ++pair) {
        const int high = HexDigit(text[2 * pair]), low = HexDigit(text[2 * pair + 1]);
        if (high < 0 || low < 0) return false;
        id.bytes[kByteOfPair[pair]] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// 0-terminated 16-bit text, one unit per byte.
std::vector<unsigned short> Widen(const char* text) {
    std::vector<unsigned short> units;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) units.push_back(*p);
    units.push_back(0);
    return units;
}

// A stock symbol: its text, type 'S', any exchange, country 'U'.
bool StockSymbol(const char* text, _QXSYMBOL& symbol) {
    unsigned short units[sizeof(symbol.symbol) / sizeof(unsigned short)] = {};
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > sizeof(units) / sizeof(units[0])) return false;
    for (std::size_t i = 0; i < length; ++i) units[i] = static_cast<unsigned char>(text[i]);
    std::memset(&symbol, 0, sizeof symbol);
    std::memcpy(symbol.symbol, units, sizeof units);  // the record is packed
    symbol.symbolType = 'S';
    symbol.exchangeType = ' ';
    symbol.countryType = 'U';
    return true;
}

std::string SymbolText(const _QXSYMBOL* symbol) {
    unsigned short units[sizeof(symbol->symbol) / sizeof(unsigned short)];
    std::memcpy(units, symbol, sizeof units);  // the text comes first
    std::string text;
    for (unsigned short unit : units) {
        if (unit == 0) break;
        text += static_cast<char>(unit & 0xFF);
    }
    return text;
}

template <typename T>
T Read(const unsigned char* data) {
    T value;
    std::memcpy(&value, data, sizeof value);  // data items are not aligned
    return value;
}

// One value by its data type (the list at _QXQUOTEDB_DATA_ITEM).
void PrintValue(unsigned int dataType, const unsigned char* data) {
    switch (dataType) {
        case 1: std::printf("char %c", static_cast<char>(data[0])); break;
        case 2: {
            std::printf("bytes");
            for (unsigned int i = 0; i < data[0]; ++i) std::printf(" %02X", data[1 + i]);
            break;
        }
        case 3: std::printf("%u", Read<unsigned int>(data)); break;
        case 4: std::printf("%llu", Read<unsigned long long>(data)); break;
        case 5: std::printf("%d", Read<int>(data)); break;
        case 6: std::printf("%lld", Read<long long>(data)); break;
        case 7: {
            const _QXPRICE price = Read<_QXPRICE>(data);
            std::printf("%.*f", static_cast<int>(price.precision), price.price);
            break;
        }
        case 8: std::printf("\"%s\"", reinterpret_cast<const char*>(data)); break;
        case 9: {
            std::string text;
            for (const unsigned char* p = data; Read<unsigned short>(p) != 0; p += 2)
                text += static_cast<char>(Read<unsigned short>(p) & 0xFF);
            std::printf("\"%s\"", text.c_str());
            break;
        }
        case 10: {
            const _QXTIME t = Read<_QXTIME>(data);
            std::printf("%04u-%02u-%02u %02u:%02u:%02u.%03u", t.year, t.month, t.day, t.hour, t.minute, t.second,
                        t.milliseconds);
            break;
        }
        case 11: std::printf("%g", Read<double>(data)); break;
        default: std::printf("(no value)"); break;
    }
}

void OnRequestTimeout(unsigned long long request) {
    std::printf("request %llu timed out\n", request);
    Finish(false);
}

// Receiving thread. Walks the entries by their count, and the items of each
// by theirs.
void OnQuoteDb(unsigned long long, QXQuoteDbResponseType type, _QXQUOTEDB_RESPONSE* first, unsigned int count) {
    if (type != 1) {
        std::printf("quote snapshot refused: response type %u\n", static_cast<unsigned int>(type));
        Finish(false);
        return;
    }
    QXQuoteDbResponseParser parser(first, count);
    for (unsigned int entry = 0; entry < count; ++entry) {
        if (entry == 0 ? !parser.MoveToFirstResponse() : !parser.MoveToNextResponse()) break;
        std::printf("%s status %u\n", SymbolText(parser.GetSymbol()).c_str(), parser.GetSymbolStatus());
        const unsigned short items = parser.GetDataItemCount();
        for (unsigned short item = 0; item < items; ++item) {
            if (item == 0 ? !parser.MoveToFirstDataItem() : !parser.MoveToNextDataItem()) break;
            std::printf("  field %u: ", parser.GetDataItemQuoteFieldType());
            if (parser.GetDataItemFieldStatus() == 1)
                PrintValue(parser.GetDataItemDataType(), parser.GetDataItemData());
            else
                std::printf("(no data)");
            std::printf("\n");
        }
    }
    std::fflush(stdout);
    Finish(true);
}

// Receiving thread, after every login (a reconnection forgets the snapshot
// request sent before it, so it is sent again).
void OnLogin(unsigned long long session, unsigned long long, _QXLOGIN_RESPONSE* response) {
    if (response == nullptr || response->loginResponse != LoginResponseSuccess) {
        std::printf("login refused: %u\n", response != nullptr ? static_cast<unsigned int>(response->loginResponse) : 0u);
        Finish(false);
        return;
    }
    if (Finished()) return;
    const unsigned long long request =
        QXCreateQuoteDbRequest(session, &g_symbol, 1, g_fields.data(), static_cast<unsigned short>(g_fields.size()),
                               OnQuoteDb);
    if (request == 0 || !QXSendRequest(session, request, kRequestTimeoutMs, OnRequestTimeout)) {
        std::printf("quote snapshot request not sent\n");
        Finish(false);
    }
}

// Receiving thread. The library reconnects by itself and reports each
// connection; nothing is logged in until the client logs in.
void OnStatus(unsigned long long session, QXSessionStatusType status) {
    if (status == SessionStatusConnected) {
        const unsigned long long login = QXCreateLoginRequest(session, g_userId.data(), g_password.data(), OnLogin);
        if (login == 0 || !QXSendRequest(session, login, kRequestTimeoutMs, OnRequestTimeout)) {
            std::printf("login request not sent\n");
            Finish(false);
        }
    } else if (status == SessionStatusDisconnectedDuplicateLogin) {
        std::printf("the same user logged in elsewhere\n");
        Finish(false);
    }
}

}  // namespace

int main(int argc, char** argv) {
    _QXGUID apiKey;
    if (argc < 7 || !ApiKeyFromText(argv[2], apiKey) || !StockSymbol(argv[5], g_symbol)) {
        std::fprintf(stderr, "usage: quote_snapshot HOST APIKEY USERID PASSWORD SYMBOL FIELD [FIELD ...]\n"
                             "  APIKEY: 32 hexadecimal digits; SYMBOL: at most 30 characters\n");
        return 2;
    }
    g_userId = Widen(argv[3]);
    g_password = Widen(argv[4]);
    for (int i = 6; i < argc; ++i) g_fields.push_back(static_cast<QXQuoteFieldType>(std::strtoul(argv[i], nullptr, 10)));

    if (!QXInitAPI()) return 1;
    const unsigned long long session = QXCreateSession();
    // The callbacks and the API user id are in place before the session starts.
    QXSetAPIUserId(session, &apiKey);
    if (!QXInitSession(session, argv[1], argv[1], kServicePort, OnStatus, false)) {
        QXDestroySession(session);
        QXShutdownAPI();
        return 1;
    }

    bool answered = false;
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        if (!g_finished.wait_for(lock, kAnswerBound, [] { return g_done; }))
            std::printf("no snapshot within %lld s\n", static_cast<long long>(kAnswerBound.count()));
        answered = g_answered;
    }

    // Stop the session's threads, then free it; no requestor or listener
    // objects to destroy in between here.
    QXShutdownSession(session);
    QXDestroySession(session);
    QXShutdownAPI();
    return answered ? 0 : 1;
}
