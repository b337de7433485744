// The feed server's classes end to end: the service session, the router, the
// rendezvous queue, the answer lines and the quote streams, served over real
// loopback HTTP connections against the simulated service (in-process, for
// its fault switches), with short time-outs.

// GCC 12 with sanitizers reports maybe-uninitialized inside std::regex's own
// std::function members; the pattern checks below are not affected.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "APISession.h"
#include "Helpers.h"
#include "FeedTimings.h"
#include "Helper.h"
#include "MarketData.h"
#include "Queue.h"
#include "Requestor.h"
#include "SimService.h"
#include "Streamer.h"
#include "Subscriptions.h"
#include "WebServer.h"
#include "WireFormat.h"
#include "feed_test_client.h"

namespace {

using namespace std::chrono_literals;
using feedtest::HttpClient;
using feedtest::HttpGet;
using feedtest::kHead;
namespace qp = QuorvexProtocol;

const char kApiKey[] = "00112233445566778899AABBCCDDEEFF";
const char kUser[] = "demo";
const char kPassword[] = "demopw";
const std::string kInvalid = "0,Invalid request, please try again.\n";
const std::string kNotConnected = "0,Quorvex Feed client is not connected.\n";
const std::string kTimeout = "0,TIMEOUT\n";

// One request of every path that asks the service for something.
const char* const kRequestPaths[] = {
    "/quoteData?symbol=QRVX&field=1",
    "/barData?symbol=QRVX&historyType=1&beginTime=20240102000000&endTime=20240110000000",
    "/tickData?symbol=QRVX&trades=1&quotes=1&beginTime=20240102093000&endTime=20240102094000",
    "/optionChain?symbol=QRVX",
    "/quoteStream?symbol=QRVX",
};

FeedTimings ShortTimings() {
    FeedTimings timings;
    timings.snapshotTimeoutMs = 5000;
    timings.historyTimeoutMs = 5000;
    timings.waitMarginMs = 500;
    timings.clientWriteBoundMs = 500;
    timings.clientCheckPeriodMs = 100;
    timings.filingWaitMs = 1000;
    return timings;
}

// Short enough that a request sent to a service that does not answer it
// ends the test soon.
FeedTimings NotLoggedInTimings() {
    FeedTimings timings = ShortTimings();
    timings.snapshotTimeoutMs = 1500;
    timings.historyTimeoutMs = 1500;
    return timings;
}

std::string Body(const std::string& answer) {
    return answer.compare(0, std::string(kHead).size(), kHead) == 0 ? answer.substr(std::string(kHead).size())
                                                                      : "<no head>" + answer;
}

std::vector<std::string> Lines(const std::string& body, const std::string& end = "\r\n") {
    std::vector<std::string> lines;
    std::string::size_type begin = 0, at;
    while ((at = body.find(end, begin)) != std::string::npos) {
        lines.push_back(body.substr(begin, at - begin));
        begin = at + end.size();
    }
    if (begin < body.size()) lines.push_back(body.substr(begin));
    return lines;
}

class FeedServerTest : public ::testing::Test {
protected:
    void SetUp() override {}

    // withService false: the session is started against an address where
    // nothing listens.
    void Start(const FeedTimings& timings = ShortTimings(), bool withService = true,
               unsigned int updatesPerSecond = 0) {
        sim::SimConfig config;
        config.userId = kUser;
        config.password = kPassword;
        config.apiUserId = Helper::StringToQXGuid(kApiKey);
        config.recordPackets = false;
        config.streamUpdatesPerSecond = updatesPerSecond;
        m_sim.reset(new sim::SimService(config));
        ASSERT_TRUE(m_sim->StartOnFreeLoopback());
        const std::string address = m_sim->Address();
        if (!withService) m_sim->Stop();

        ASSERT_TRUE(QXInitAPI());
        Queue::GetInstance();
        Subscriptions::GetInstance();
        m_session.reset(new APISession());
        m_requestor.reset(new Requestor(*m_session, timings.filingWaitMs));
        m_streamer.reset(new Streamer(*m_session, timings.filingWaitMs));
        const std::vector<unsigned short> user = Helper::ConvertString(kUser);
        const std::vector<unsigned short> password = Helper::ConvertString(kPassword);
        ASSERT_TRUE(m_session->Init(Helper::StringToQXGuid(kApiKey), address, 443, user.data(), password.data()));

        m_server.reset(new WebServer(timings));
        m_server->set_listening_ip("127.0.0.1");
        m_server->set_listening_port(0);
        ASSERT_TRUE(m_server->Start());
        m_port = static_cast<unsigned short>(m_server->get_listening_port());
        if (withService) WaitUntilServed();
    }

    // Logged in: a quote snapshot is answered with data.
    void WaitUntilServed() {
        ASSERT_TRUE(m_sim->WaitForLogins(1, 10000));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Body(HttpGet(m_port, "/quoteData?symbol=QRVX&field=1")).compare(0, 7, "QRVX,1,") == 0) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the feed server never answered with data";
    }

    // A service on the address that Start(..., false) left without one, with
    // its own password and silence; the session connects to it by itself.
    void BringServiceUp(const std::string& password, bool silent) {
        sim::SimConfig config;
        config.address = m_sim->Address();
        config.userId = kUser;
        config.password = password;
        config.apiUserId = Helper::StringToQXGuid(kApiKey);
        m_sim.reset(new sim::SimService(config));
        m_sim->SetSilent(silent);
        ASSERT_TRUE(m_sim->Start()) << config.address;
    }

    // Snapshot requests that the service has received.
    unsigned int SnapshotRequestCount() const {
        unsigned int count = 0;
        for (std::uint16_t id : {qp::PacketQuoteDbRequest, qp::PacketBarHistoryRequest, qp::PacketTickHistoryRequest,
                                 qp::PacketConstituentListRequest})
            count += PacketCount(id);
        return count;
    }

    // Packets other than logins that the service has received.
    std::vector<std::uint16_t> RequestsReceived() const {
        std::vector<std::uint16_t> ids;
        for (const sim::ReceivedPacket& packet : m_sim->ReceivedPackets())
            if (packet.packetId != qp::PacketLoginRequest) ids.push_back(packet.packetId);
        return ids;
    }

    // Every request path answers the not-connected line, each at once
    // rather than after its time-out.
    void ExpectNotConnectedAtOnce() {
        for (const char* path : kRequestPaths) {
            const auto before = std::chrono::steady_clock::now();
            HttpClient client(m_port, 0, 3000);
            ASSERT_TRUE(client.Get(path));
            EXPECT_EQ(std::string(kHead) + kNotConnected, client.ReadAll()) << path;
            const auto tookMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
            EXPECT_LT(tookMs.count(), 1000) << path;
        }
    }

    void TearDown() override {
        if (m_server) m_server->Stop();
        m_server.reset();
        if (m_session) m_session->Destroy();
        m_streamer.reset();
        m_requestor.reset();
        m_session.reset();
        Queue::DeleteInstance();
        Subscriptions::DeleteInstance();
        QXShutdownAPI();
        m_sim.reset();
    }

    std::string Get(const std::string& path) { return Body(HttpGet(m_port, path)); }

    // How many packets of the id the service has received so far.
    unsigned int PacketCount(std::uint16_t packetId) const {
        unsigned int count = 0;
        while (m_sim->WaitForPackets(packetId, count + 1, 0)) ++count;
        return count;
    }

    std::unique_ptr<sim::SimService> m_sim;
    std::unique_ptr<APISession> m_session;
    std::unique_ptr<Requestor> m_requestor;
    std::unique_ptr<Streamer> m_streamer;
    std::unique_ptr<WebServer> m_server;
    unsigned short m_port = 0;
};

TEST_F(FeedServerTest, QuoteSnapshotWritesOneLinePerSymbol) {
    Start();
    const std::string body = Get("/quoteData?symbol=QRVX+ZVKR+NOSUCH&field=1+4+7+9+99");
    const std::vector<std::string> lines = Lines(body);
    ASSERT_EQ(3u, lines.size()) << body;
    EXPECT_EQ(body.size(), lines[0].size() + lines[1].size() + lines[2].size() + 6) << "every line ends with CR LF";
    // symbol, status, then per field: field, field status, data type, value
    const std::regex qrvx(R"(QRVX,1,1,1,7,\d+\.\d{6},4,1,3,\d+,7,1,8,Quorvex Holdings Inc,9,1,10,\d{17},99,0,0)");
    EXPECT_TRUE(std::regex_match(lines[0], qrvx)) << lines[0];
    EXPECT_EQ(0u, lines[1].find("ZVKR,1,1,1,7,")) << lines[1];
    EXPECT_EQ("NOSUCH,2", lines[2]);
}

// `count` copies of `text` joined by "+", as a query value.
std::string Repeated(const std::string& text, unsigned int count) {
    std::string joined;
    for (unsigned int i = 0; i < count; ++i) joined += (i == 0 ? "" : "+") + text;
    return joined;
}

// A snapshot that the service refuses (the simulated one takes no more than
// its caps of symbols and of symbols x fields) is an error the client must
// see, not an empty answer; one at the caps is answered as any other.
TEST_F(FeedServerTest, SnapshotTheServiceRefusesGetsTheInvalidRequestLine) {
    Start();
    const unsigned int mostSymbols = sim::service::kMaxQuoteDbSymbols;
    const unsigned int mostItems = sim::service::kMaxQuoteDbItems;
    struct Case {
        unsigned int symbols, fields;
        bool refused;
    };
    const Case cases[] = {
        {mostSymbols + 1, 1, true},
        {100, mostItems / 100 + 1, true},
        {mostSymbols, 1, false},
        {100, mostItems / 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.symbols) + " symbols x " + std::to_string(c.fields) + " fields");
        const std::string body = Get("/quoteData?symbol=" + Repeated("QRVX", c.symbols) + "&field=" +
                                     Repeated("1", c.fields));
        if (c.refused) {
            EXPECT_EQ(kInvalid, body);
            continue;
        }
        const std::vector<std::string> lines = Lines(body);
        ASSERT_EQ(c.symbols, lines.size());
        EXPECT_EQ(0u, lines.back().find("QRVX,1,1,1,7,")) << lines.back();
    }
}

TEST_F(FeedServerTest, HistoriesAndOptionChainAnswerTheirLines) {
    Start();
    const std::vector<std::string> bars =
        Lines(Get("/barData?symbol=QRVX&historyType=1&beginTime=20240102000000&endTime=20240110000000"));
    ASSERT_FALSE(bars.empty());
    for (const std::string& bar : bars)
        EXPECT_TRUE(std::regex_match(bar, std::regex(R"(202401\d\d000000(,\d+\.\d{6}){4},\d+)"))) << bar;

    const std::vector<std::string> intraday = Lines(
        Get("/barData?symbol=QRVX&historyType=0&intradayMinutes=5&beginTime=20240102093000&endTime=20240102100000"));
    ASSERT_FALSE(intraday.empty());
    EXPECT_EQ(0u, intraday[0].find("20240102093000,")) << intraday[0];
    if (intraday.size() > 1) {
        EXPECT_EQ(0u, intraday[1].find("20240102093500,")) << intraday[1];
    }

    const std::vector<std::string> ticks =
        Lines(Get("/tickData?symbol=QRVX&trades=2&quotes=1&beginTime=20240102093000&endTime=20240102094000"));
    ASSERT_FALSE(ticks.empty());
    const std::regex trade(R"(T,2024010209\d{7},\d+\.\d{6},\d+,.,\d+,\d+,\d+,\d+)");
    const std::regex quote(R"(Q,2024010209\d{7},\d+\.\d{6},\d+\.\d{6},\d+,\d+,.,.,\d+)");
    for (const std::string& tick : ticks)
        EXPECT_TRUE(std::regex_match(tick, trade) || std::regex_match(tick, quote)) << tick;

    // Nothing known: "0" without a line end.
    EXPECT_EQ("0", Get("/barData?symbol=NOSUCH&historyType=1&beginTime=20240102000000&endTime=20240110000000"));
    EXPECT_EQ("0", Get("/tickData?symbol=NOSUCH&trades=1&quotes=1&beginTime=20240102093000&endTime=20240102094000"));

    const std::string chain = Get("/optionChain?symbol=QRVX");
    ASSERT_GE(chain.size(), 4u);
    EXPECT_EQ("\r\n\r\n", chain.substr(chain.size() - 4)) << "the chain ends with an empty line";
    for (const std::string& option : Lines(chain.substr(0, chain.size() - 2)))
        EXPECT_TRUE(std::regex_match(option, std::regex(R"(OPTION:QRVX  \d{6}[CP]\d{8})"))) << option;
    EXPECT_EQ("\r\n", Get("/optionChain?symbol=NOSUCH"));
}

TEST_F(FeedServerTest, RequestsThatCannotBeRoutedGetTheInvalidRequestLine) {
    Start();
    const char* const paths[] = {
        "/quoteData",
        "/?symbol=QRVX",
        "/quoteData?",
        "/quoteData?&&",
        "/quoteData?symbol=QRVX",
        "/quotedata?symbol=QRVX&field=1",
        "/nothing?symbol=QRVX",
        "/barData?symbol=QRVX&historyType=0&beginTime=20240102000000&endTime=20240110000000",
        "/barData?symbol=QRVX&historyType=1&beginTime=20240102000000",
        "/tickData?symbol=QRVX&trades=1&beginTime=20240102093000&endTime=20240102094000",
        "/optionChain?underlying=QRVX",
        "/quoteStream?symbols=QRVX",
    };
    for (const char* path : paths) {
        const std::string answer = HttpGet(m_port, path);
        EXPECT_EQ(std::string(kHead) + kInvalid, answer) << path;
    }
}

// The help page's limit of the request line, 8,192 bytes, holds without its
// line end, whichever of the two a client sends.
TEST_F(FeedServerTest, RequestLineOfEightKibIsServedWithEitherLineEnd) {
    Start();
    const std::string start = "GET /quoteData?symbol=QRVX&field=1&pad=", version = " HTTP/1.0";
    for (const char* end : {"\r\n", "\n"}) {
        for (const std::size_t bytes : {std::size_t(8192), std::size_t(8193)}) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes, " + (end[0] == '\r' ? "CR LF" : "LF"));
            const std::string line = start + std::string(bytes - start.size() - version.size(), 'p') + version;
            HttpClient client(m_port, 0, 5000);
            ASSERT_TRUE(client.Send(line + end + end));
            const std::string body = Body(client.ReadAll());
            if (bytes <= 8192) {
                EXPECT_EQ(0u, body.find("QRVX,1,1,1,7,")) << body;
            } else {
                EXPECT_EQ(kInvalid, body);
            }
        }
    }
}

// The router reads the path alone: HEAD gets the body and asks the service
// as GET does, HEAD of a stream streams, and any other method is the same.
TEST_F(FeedServerTest, EveryMethodIsAnsweredLikeGet) {
    Start(ShortTimings(), true, 200);
    for (const char* method : {"HEAD", "POST", "PUT", "DELETE", "BREW"}) {
        SCOPED_TRACE(method);
        const unsigned int before = PacketCount(qp::PacketQuoteDbRequest);
        HttpClient snapshot(m_port, 0, 5000);
        ASSERT_TRUE(snapshot.Send(std::string(method) + " /quoteData?symbol=QRVX&field=1 HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(0u, Body(snapshot.ReadAll()).find("QRVX,1,1,1,7,"));
        EXPECT_EQ(before + 1, PacketCount(qp::PacketQuoteDbRequest));

        HttpClient stream(m_port, 0, 5000);
        ASSERT_TRUE(stream.Send(std::string(method) + " /quoteStream?symbol=QRVX HTTP/1.0\r\n\r\n"));
        ASSERT_TRUE(stream.ReadHead());
        EXPECT_NE(std::string::npos, stream.ReadLine().find(",QRVX,"));
    }
}

// Numbers that the field they are sent in cannot hold are refused rather
// than wrapped into other numbers, and nothing is sent; numbers at the edge
// of their field, and text that is no number, are sent as before.
TEST_F(FeedServerTest, NumbersThatDoNotFitTheirFieldAreInvalidRequests) {
    Start();
    const std::string bars = "/barData?symbol=QRVX&historyType=";
    const std::string range = "&beginTime=20240102093000&endTime=20240102100000";
    const std::string ticks = "/tickData?symbol=QRVX&endTime=20240102094000&beginTime=";
    const std::string refused[] = {
        "/quoteData?symbol=QRVX&field=99999",
        "/quoteData?symbol=QRVX&field=65536",
        "/quoteData?symbol=QRVX&field=-1",
        "/quoteData?symbol=QRVX&field=1+70000+2",
        "/quoteData?symbol=QRVX&field=99999999999999999999",
        bars + "0&intradayMinutes=300" + range,
        bars + "0&intradayMinutes=261" + range,
        bars + "0&intradayMinutes=256" + range,
        bars + "0&intradayMinutes=-5" + range,
        bars + "1&intradayMinutes=300" + range,
        bars + "257" + range,
        bars + "-1" + range,
        bars + "1&beginTime=99990102000000&endTime=20240110000000",
        bars + "1&beginTime=40960102000000&endTime=20240110000000",
        bars + "1&beginTime=20240102000000&endTime=20249910000000",
        bars + "1&beginTime=20240102000000&endTime=2024011000-100",
        ticks + "2024-1-2093000&trades=1&quotes=1",
        ticks + "20240102643000&trades=1&quotes=1",
        ticks + "20240102093000&trades=99999999999999999999&quotes=1",
        ticks + "20240102093000&trades=1&quotes=-99999999999999999999",
    };
    const unsigned int sent = SnapshotRequestCount();
    for (const std::string& path : refused) EXPECT_EQ(std::string(kHead) + kInvalid, HttpGet(m_port, path)) << path;
    EXPECT_EQ(sent, SnapshotRequestCount()) << "nothing refused was sent";

    const std::string fit[] = {
        "/quoteData?symbol=QRVX&field=65535",
        "/quoteData?symbol=QRVX&field=abc",
        "/quoteData?symbol=QRVX&field=-0",
        bars + "0&intradayMinutes=255" + range,
        bars + "255" + range,
        bars + "1&beginTime=40950102000000&endTime=20240110000000",
        ticks + "20240102093000&trades=99999&quotes=-1",
        ticks + "2024010209300&trades=1&quotes=1",  // 13 characters: no time, as before
    };
    for (const std::string& path : fit) {
        const std::string body = Get(path);
        EXPECT_FALSE(body.empty()) << path;
        EXPECT_NE(0u, body.find("0,")) << path << ": " << body;
    }
    EXPECT_EQ(sent + sizeof fit / sizeof fit[0], SnapshotRequestCount()) << "each that fits was sent";
}

// The library builds no option-chain request for a key longer than it takes:
// that is the request's fault, not the connection's.
TEST_F(FeedServerTest, OptionChainKeyTooLongForTheLibraryIsAnInvalidRequest) {
    Start();
    const unsigned int sent = SnapshotRequestCount();
    for (std::size_t length : {200, 5000}) {
        EXPECT_EQ(std::string(kHead) + kInvalid, HttpGet(m_port, "/optionChain?symbol=" + std::string(length, 'Q')))
            << length << " characters";
    }
    EXPECT_EQ(sent, SnapshotRequestCount());
    EXPECT_EQ("\r\n", Get("/optionChain?symbol=" + std::string(199, 'Q'))) << "the longest key is asked for";
    EXPECT_EQ(sent + 1, SnapshotRequestCount());
}

// Not logged in, a request that could be sent is not connected; one that the
// library would not build is invalid whatever the session, as a missing key is.
TEST_F(FeedServerTest, OptionChainWhileNotLoggedInIsNotConnected) {
    Start(ShortTimings(), false);
    EXPECT_EQ(kNotConnected, Get("/optionChain?symbol=QRVX"));
    EXPECT_EQ(kNotConnected, Get("/optionChain?symbol=" + std::string(199, 'Q')));
    EXPECT_EQ(kInvalid, Get("/optionChain?symbol=" + std::string(200, 'Q')));
}

// The symbol that the feed server files a stream under is the one the
// library hands its updates back with: the record after its way to the
// service's form and back.
TEST(FeedStreamKey, StreamedSymbolIsTheLibrarysOwnRoundTrip) {
    std::vector<std::string> texts = {
        "QRVX", "QRVX.Q.U", "$QVXCOMP", "INDEX:QVXCOMP", "CURRENCY:EUR/USD", "#EUR/USD", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456",
        "OPTION:QRVX--261218C00160000", ".QRVX--261218C00160000", "OPTION:QRVX  261218P00160500",
        "OPTION:QRVX--261218C12345678", "OPTION:QRVX--991399C99999999", "OPTION:", ".", "OPTION:-1-1-1-1-1-1-1-1-1-1-1",
    };
    // And texts of every kind of character, options half of them.
    std::mt19937 random(17);
    const std::string alphabet = "0123456789CP QRVX-.$#@^/:\x01\x7f\x80\xc3\xff";
    for (int i = 0; i < 20000; ++i) {
        std::string text = random() % 2 ? "OPTION:" : "";
        const std::size_t length = random() % 33;
        for (std::size_t k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        const _QXSYMBOL sent = Helper::StringToSymbol(text);
        RivuzoVavev::_SYMBOL wire;
        std::memset(&wire, 0, sizeof wire);
        Helpers::ConvertSymbol(sent, wire);
        _QXSYMBOL back;
        std::memset(&back, 0, sizeof back);
        Helpers::ConvertSymbol(wire, back);
        const _QXSYMBOL streamed = Helper::StreamedSymbol(sent);
        ASSERT_EQ(0, std::memcmp(&back, &streamed, sizeof back)) << "\"" << text << "\" streams as \""
                                                                  << Helper::SymbolToString(back) << "\", not \""
                                                                  << Helper::SymbolToString(streamed) << "\"";
    }
}

// Every form of a symbol that /quoteData takes streams, each line once.
TEST_F(FeedServerTest, EveryDocumentedSymbolFormStreams) {
    Start(ShortTimings(), true, 400);
    const struct {
        const char* text;
        const char* shown;  // the symbol column of its lines
    } forms[] = {
        {"QRVX", "QRVX"},
        {"QRVX.Q.U", "QRVX.Q.U"},
        {"INDEX:QVXCOMP", "INDEX:QVXCOMP"},
        {"$QVXCOMP", "INDEX:QVXCOMP"},
        {"CURRENCY:EUR/USD", "CURRENCY:EUR/USD"},
        {"OPTION:QRVX--261218C00160000", "OPTION:QRVX  261218C00160000"},
        {".QRVX--261218C00160000", "OPTION:QRVX  261218C00160000"},
        {"ZVKR+$QVXCOMP+INDEX:QVXCOMP", nullptr},
    };
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (const auto& form : forms) {
        clients.emplace_back(new HttpClient(m_port, 0, 5000));
        ASSERT_TRUE(clients.back()->Get(std::string("/quoteStream?symbol=") + form.text)) << form.text;
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(forms[i].text);
        ASSERT_TRUE(clients[i]->ReadHead());
        if (forms[i].shown == nullptr) continue;
        for (int n = 0; n < 5; ++n) {
            const std::string line = clients[i]->ReadLine();
            ASSERT_FALSE(line.empty()) << "no line within the read bound";
            EXPECT_EQ(1u, line.find(std::string(",") + forms[i].shown + ",")) << line;
        }
    }
    // Named in two forms, the index is filed once: no line comes twice in a row.
    HttpClient& both = *clients.back();
    std::string previous;
    for (int n = 0; n < 30; ++n) {
        const std::string line = both.ReadLine();
        ASSERT_FALSE(line.empty());
        EXPECT_NE(previous, line);
        previous = line;
    }
}

TEST_F(FeedServerTest, HelpFileIsCopiedWithoutLineEnds) {
    Start();
    char directory[] = "/tmp/feedhelpXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directory));
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(directory));
    EXPECT_EQ("", Get("/")) << "no help file: an empty body";
    std::ofstream(std::string(directory) + "/help.htm") << "<html>\n<body>paths</body></html>\n";
    EXPECT_EQ("<html><body>paths</body></html>", Get("/"));
    EXPECT_EQ("<html><body>paths</body></html>", Get("/help.htm"));
    EXPECT_EQ(std::string(kHead) + kInvalid, HttpGet(m_port, "/help.htm?x=1"));
    ASSERT_EQ(0, chdir(previous));
    std::remove((std::string(directory) + "/help.htm").c_str());
    rmdir(directory);
}

TEST_F(FeedServerTest, ServiceDownGivesTheNotConnectedLine) {
    Start(ShortTimings(), false);
    for (const char* path : kRequestPaths)
        EXPECT_EQ(std::string(kHead) + kNotConnected, HttpGet(m_port, path)) << path;
}

// Until a login has succeeded on the present connection nothing is sent: the
// service would answer none of it, and each client would wait out its
// time-out.
TEST_F(FeedServerTest, RefusedLoginAnswersTheNotConnectedLineAtOnce) {
    Start(NotLoggedInTimings(), false);
    BringServiceUp("another password", false);
    ASSERT_TRUE(m_sim->WaitForPackets(qp::PacketLoginRequest, 1, 10000));
    ExpectNotConnectedAtOnce();
    EXPECT_EQ(0u, m_sim->SuccessfulLoginCount());
    EXPECT_EQ(std::vector<std::uint16_t>(), RequestsReceived()) << "nothing but logins was sent";
}

TEST_F(FeedServerTest, UnansweredLoginAnswersTheNotConnectedLineAtOnce) {
    Start(NotLoggedInTimings(), false);
    BringServiceUp(kPassword, true);
    ASSERT_TRUE(m_sim->WaitForPackets(qp::PacketLoginRequest, 1, 10000));
    ExpectNotConnectedAtOnce();
    EXPECT_EQ(std::vector<std::uint16_t>(), RequestsReceived()) << "nothing but logins was sent";
}

// A stream asked for while the session is taken for logged in but its
// connection is gone, as between a loss and its report, is accepted: the
// library records it, and the next login's renewal carries it once. When
// its client goes, its withdrawal leaves nothing held.
TEST_F(FeedServerTest, StreamAskedForWhileTheConnectionIsGoneIsCarriedByTheNextLogin) {
    Start(ShortTimings(), false);
    m_session->m_bLoggedIn = true;
    HttpClient client(m_port, 0, 5000);
    ASSERT_TRUE(client.Get("/quoteStream?symbol=QRVX+ZVKR"));
    ASSERT_TRUE(client.ReadHead());

    BringServiceUp(kPassword, false);
    WaitUntilServed();
    ASSERT_TRUE(m_sim->WaitForStreamSubscriptions(2, 5000));
    m_sim->PushStreamUpdates(4);
    const std::string line = client.ReadLine();
    EXPECT_TRUE(std::regex_search(line, std::regex("^[TQ],(QRVX|ZVKR),"))) << line;
    EXPECT_EQ(2u, m_sim->StreamSubscriptionCount());

    client.Close();
    EXPECT_TRUE(m_sim->WaitForStreamSubscriptions(0, 5000));
}

TEST_F(FeedServerTest, HeldAnswerTimesOut) {
    FeedTimings timings = ShortTimings();
    timings.snapshotTimeoutMs = 1000;
    Start(timings);
    m_sim->SetHoldResponses(true);
    EXPECT_EQ(kTimeout, Get("/quoteData?symbol=QRVX&field=1"));
    EXPECT_EQ(kTimeout, Get("/optionChain?symbol=QRVX"));
    m_sim->SetHoldResponses(false);
}

// The library answers none of the requests pending when its connection is
// lost (it forgets them without any callback when the connection comes up
// again): every waiting snapshot is answered at once, with the not-connected
// line, instead of waiting out its time-out.
TEST_F(FeedServerTest, WaitingSnapshotsAreAnsweredAtOnceWhenTheServiceIsLost) {
    FeedTimings timings = ShortTimings();
    timings.snapshotTimeoutMs = 4000;
    timings.historyTimeoutMs = 4000;
    timings.waitMarginMs = 300;
    Start(timings);
    m_sim->SetHoldResponses(true);
    const struct {
        const char* path;
        std::uint16_t packetId;
    } requests[] = {
        {"/quoteData?symbol=QRVX&field=1", qp::PacketQuoteDbRequest},
        {"/barData?symbol=QRVX&historyType=1&beginTime=20240102000000&endTime=20240110000000",
         qp::PacketBarHistoryRequest},
        {"/tickData?symbol=QRVX&trades=1&quotes=1&beginTime=20240102093000&endTime=20240102094000",
         qp::PacketTickHistoryRequest},
        {"/optionChain?symbol=QRVX", qp::PacketConstituentListRequest},
    };
    std::vector<std::future<std::string>> answers;
    for (const auto& request : requests) {
        const unsigned int sent = PacketCount(request.packetId);
        const std::string path = request.path;
        answers.push_back(std::async(std::launch::async, [this, path] { return Get(path); }));
        ASSERT_TRUE(m_sim->WaitForPackets(request.packetId, sent + 1, 5000)) << path << " reached the service";
    }
    m_sim->DropConnections();
    const auto lost = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(std::future_status::ready, answers[i].wait_until(lost + 2s)) << requests[i].path;
        EXPECT_EQ(kNotConnected, answers[i].get()) << requests[i].path;
    }
    m_sim->SetHoldResponses(false);
}

TEST_F(FeedServerTest, TwoClientsStreamOneSymbol) {
    Start(ShortTimings(), true, 200);
    HttpClient first(m_port), second(m_port);
    ASSERT_TRUE(first.Get("/quoteStream?symbol=QRVX+QRVX"));
    ASSERT_TRUE(second.Get("/quoteStream?symbol=QRVX"));
    ASSERT_TRUE(first.ReadHead());
    ASSERT_TRUE(second.ReadHead());
    const std::regex trade(R"(T,QRVX,\d+,\d+,\d+,\d+,\d+,.,\d+\.\d{6},\d+,\d{17}\n)");
    const std::regex quote(R"(Q,QRVX,\d+,.,.,\d+\.\d{6},\d+\.\d{6},\d+,\d+,\d{17}\n)");
    std::vector<std::string> firstLines, secondLines;
    for (int i = 0; i < 20; ++i) {
        firstLines.push_back(first.ReadLine());
        secondLines.push_back(second.ReadLine());
    }
    for (const std::string& line : firstLines)
        EXPECT_TRUE(std::regex_match(line, trade) || std::regex_match(line, quote)) << line;
    // Both see the same updates, the one that named the symbol twice once each.
    const auto match = std::find(firstLines.begin(), firstLines.end(), secondLines[10]);
    ASSERT_NE(firstLines.end(), match) << "the second client's lines are the first client's";
    EXPECT_EQ(std::vector<std::string>(match, match + 5),
              std::vector<std::string>(secondLines.begin() + 10, secondLines.begin() + 15));
}

TEST_F(FeedServerTest, ClientThatLeftWhileQuietIsUnsubscribed) {
    Start(ShortTimings(), true, 0);  // nothing is pushed
    HttpClient client(m_port);
    ASSERT_TRUE(client.Get("/quoteStream?symbol=QRVX"));
    ASSERT_TRUE(client.ReadHead());
    ASSERT_TRUE(m_sim->WaitForStreamSubscriptions(1, 5000));
    client.Close();
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_sim->WaitForStreamSubscriptions(0, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s);
}

TEST_F(FeedServerTest, ClientThatStopsReadingDoesNotStallTheOthers) {
    Start(ShortTimings(), true, 40000);
    HttpClient stalled(m_port, 2048), reader(m_port);
    ASSERT_TRUE(stalled.Get("/quoteStream?symbol=QRVX"));
    ASSERT_TRUE(reader.Get("/quoteStream?symbol=ZVKR"));
    ASSERT_TRUE(reader.ReadHead());
    ASSERT_TRUE(m_sim->WaitForStreamSubscriptions(2, 5000));
    // The stalled client's buffers fill; it is then dropped and unsubscribed
    // while the reader goes on receiving.
    ASSERT_TRUE(m_sim->WaitForStreamSubscriptions(1, 20000)) << "the stalled client was never dropped";
    for (int i = 0; i < 50; ++i) {
        const std::string line = reader.ReadLine();
        ASSERT_FALSE(line.empty()) << "the reader stopped receiving";
        EXPECT_NE(std::string::npos, line.find(",ZVKR,")) << line;
    }
}

// Clients that never read cost the others nothing: their lines wait in their
// own buffers for their own connection threads, so every other stream and
// every snapshot is served as before (a write to one of them that blocked
// the library would hold everybody for the whole write bound), and each of
// them is dropped and unsubscribed once its buffer passes its bound.
TEST_F(FeedServerTest, NeverReadingStreamClientsHoldUpNoOtherClient) {
    FeedTimings timings = ShortTimings();
    timings.clientWriteBoundMs = 5000;
    timings.streamBufferBytes = 256 * 1024;
    Start(timings, true, 10000);
    const unsigned int readBoundMs = 3000;
    HttpClient sameSymbol(m_port, 0, readBoundMs), otherSymbol(m_port, 0, readBoundMs);
    ASSERT_TRUE(sameSymbol.Get("/quoteStream?symbol=QRVX"));
    ASSERT_TRUE(otherSymbol.Get("/quoteStream?symbol=ZVKR"));
    ASSERT_TRUE(sameSymbol.ReadHead());
    ASSERT_TRUE(otherSymbol.ReadHead());
    ASSERT_TRUE(m_sim->WaitForStreamSubscriptions(2, 5000));

    const unsigned int subscriptions = PacketCount(qp::PacketQuoteStreamRequest);
    std::vector<std::unique_ptr<HttpClient>> neverReading;
    for (int i = 0; i < 3; ++i) {
        neverReading.emplace_back(new HttpClient(m_port, 2048, 15000, 536));
        ASSERT_TRUE(neverReading.back()->Get("/quoteStream?symbol=QRVX"));
    }
    ASSERT_TRUE(m_sim->WaitForPackets(qp::PacketQuoteStreamRequest, subscriptions + 3, 5000));
    auto snapshot = std::async(std::launch::async, [this] {
        HttpClient client(m_port, 0, 3000);
        return client.Get("/quoteData?symbol=QRVX&field=1") ? Body(client.ReadAll()) : std::string();
    });

    // Both readers go on receiving their own symbol's lines, none held up for
    // a read bound, and together they keep pace with what the service pushes
    // (the never-reading clients' symbol and the other one in turn).
    const std::uint64_t pushedBefore = m_sim->PushedStreamUpdateCount();
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    unsigned int lines = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (HttpClient* reader : {&sameSymbol, &otherSymbol}) {
            const std::string line = reader->ReadLine();
            ASSERT_FALSE(line.empty()) << "a reader stopped receiving after " << lines << " lines";
            const char* symbol = reader == &sameSymbol ? ",QRVX," : ",ZVKR,";
            ASSERT_NE(std::string::npos, line.find(symbol)) << line;
            ++lines;
        }
    }
    const std::uint64_t pushed = m_sim->PushedStreamUpdateCount() - pushedBefore;
    EXPECT_GE(2 * lines, pushed) << "the readers fell behind the service";
    EXPECT_EQ(0u, snapshot.get().find("QRVX,1,1,1,7,")) << "the snapshot is answered with data";
    EXPECT_TRUE(m_sim->WaitForStreamSubscriptions(2, 10000)) << "the never-reading clients were dropped";
}

TEST_F(FeedServerTest, StreamLinesResumeAfterTheServiceReconnects) {
    Start(ShortTimings(), true, 200);
    HttpClient client(m_port);
    ASSERT_TRUE(client.Get("/quoteStream?symbol=QRVX"));
    ASSERT_TRUE(client.ReadHead());
    ASSERT_FALSE(client.ReadLine().empty());
    m_sim->DropConnections();
    ASSERT_TRUE(m_sim->WaitForLogins(2, 10000));
    // Lines written before the drop may still be buffered; later ones come
    // only from the renewed subscription.
    ASSERT_TRUE(m_sim->WaitForStreamSubscriptions(1, 10000));
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(client.ReadLine().empty());
}

TEST_F(FeedServerTest, StopReturnsPromptlyWithWaitingSnapshotAndStream) {
    Start(ShortTimings(), true, 0);
    m_sim->SetHoldResponses(true);
    auto snapshot = std::async(std::launch::async, [this] { return HttpGet(m_port, "/quoteData?symbol=QRVX&field=1"); });
    HttpClient stream(m_port);
    ASSERT_TRUE(stream.Get("/quoteStream?symbol=ZVKR"));
    ASSERT_TRUE(stream.ReadHead());
    std::this_thread::sleep_for(300ms);
    const auto before = std::chrono::steady_clock::now();
    m_server->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    ASSERT_EQ(std::future_status::ready, snapshot.wait_for(5s));
    EXPECT_EQ(kHead, snapshot.get()) << "a stopped waiter writes nothing";
    m_sim->SetHoldResponses(false);
}

}  // namespace
