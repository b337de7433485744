// Reading one HTTP request from a stream: request line, headers, body,
// queries, cookies and the bounds on what a client may send.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <streambuf>
#include <string>

#include "HttpRequestReader.h"

namespace {

using Outcome = HttpRequestReader::Outcome;

// Result of one read: the record the reader filled, its outcome, and every byte it left in the
// stream, so tests can check both what was parsed and where reading stopped.
struct ReadResult {
    HttpIncomingThings request;
    Outcome outcome;
    std::string unread;  // what the reader left in the stream
};

// Runs a fresh reader over the bytes held in memory, then copies whatever the reader did not
// consume into `unread`. Limits default to a value-initialised `HttpRequestLimits`, which the
// defaults test pins at 8 KiB lines, 100 headers and a 1 MiB body.
ReadResult ReadFrom(const std::string& bytes, const HttpRequestLimits& limits = HttpRequestLimits()) {
    std::istringstream in(bytes);
    ReadResult result;
    result.outcome = HttpRequestReader(limits).Read(in, result.request);
    in.clear();
    result.unread.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
}

// The path keeps its query string. The queries map gets each `key=value` pair found after `?`, so
// `symbol` and `field` are both present.
TEST(HttpRequestLine, GetWithQueryKeepsThePathWholeAndCollectsQueries) {
    const ReadResult r = ReadFrom("GET /quoteData?symbol=IBM&field=2 HTTP/1.0\r\nHost: x\r\n\r\n");
    EXPECT_EQ(Outcome::Complete, r.outcome);
    EXPECT_EQ("GET", r.request.request_type);
    EXPECT_EQ("/quoteData?symbol=IBM&field=2", r.request.path);
    EXPECT_EQ(2u, r.request.queries.size());
    EXPECT_EQ("IBM", r.request.queries["symbol"]);
    EXPECT_EQ("2", r.request.queries["field"]);
    EXPECT_EQ("x", r.request.headers["Host"]);
    EXPECT_TRUE(r.request.body.empty());
}

// Blank lines before the request line are dropped, as are spaces before the method. The request
// line is then read as if it came first.
TEST(HttpRequestLine, LeadingBlankLinesAreSkipped) {
    const ReadResult r = ReadFrom("\r\n\r\n  GET /a HTTP/1.0\r\nX: 1\r\n\r\n");
    EXPECT_EQ("GET", r.request.request_type);
    EXPECT_EQ("/a", r.request.path);
    EXPECT_EQ("1", r.request.headers["X"]);
}

// With only a method and a path, the reader stops right after the request line's line end. The
// header line and the empty line stay in the stream, and no headers are recorded.
TEST(HttpRequestLine, WithoutProtocolVersionTheHeadEndsAtOnce) {
    const ReadResult r = ReadFrom("GET /\r\nX-A: 1\r\n\r\n");
    EXPECT_EQ("/", r.request.path);
    EXPECT_TRUE(r.request.headers.empty());
    EXPECT_EQ("X-A: 1\r\n\r\n", r.unread);
}

// A third word that holds a colon is parsed as a header line rather than as a protocol version,
// which gives header `a` the value `b`.
TEST(HttpRequestLine, VersionWithColonIsTakenAsAHeader) {
    const ReadResult r = ReadFrom("GET / a:b\r\n\r\n");
    EXPECT_EQ("b", r.request.headers["a"]);
}

// An empty stream and a stream cut inside a line both end as `EndedEarly`. Whatever was complete
// is still kept: a cut request line still yields its path and queries, and a cut header still
// yields its value.
TEST(HttpRequestLine, EmptyOrCutRequestsStillGiveARecord) {
    const ReadResult empty = ReadFrom("");
    EXPECT_EQ(Outcome::EndedEarly, empty.outcome);
    EXPECT_EQ("", empty.request.request_type);
    EXPECT_EQ("", empty.request.path);

    const ReadResult cut = ReadFrom("GET /quoteData?symbol=IBM");
    EXPECT_EQ(Outcome::EndedEarly, cut.outcome);
    EXPECT_EQ("/quoteData?symbol=IBM", cut.request.path);
    EXPECT_EQ("IBM", cut.request.queries["symbol"]);

    const ReadResult noEnd = ReadFrom("GET /a HTTP/1.0\r\nX: 1");
    EXPECT_EQ(Outcome::EndedEarly, noEnd.outcome);
    EXPECT_EQ("1", noEnd.request.headers["X"]);
}

// Trace: `X-A: 1` and ` X-A \t:\t 2 ` both trim to name `X-A` and are joined with one space,
// giving `1 2`. `x-a` is a separate key. `Empty:` followed by `Empty: later` gives `later` with no
// leading space. The line without a colon is dropped, which leaves three keys.
TEST(HttpHeaders, NamesAndValuesAreTrimmedAndRepeatsJoined) {
    const ReadResult r = ReadFrom(
        "GET / HTTP/1.0\r\n"
        "X-A: 1\r\n"
        " X-A \t:\t 2 \r\n"
        "x-a: lower\r\n"
        "Empty:\r\n"
        "Empty: later\r\n"
        "NoColonLine\r\n"
        "\r\n");
    EXPECT_EQ("1 2", r.request.headers["X-A"]);
    EXPECT_EQ("lower", r.request.headers["x-a"]);  // names keep their case
    EXPECT_EQ("later", r.request.headers["Empty"]);
    EXPECT_EQ(3u, r.request.headers.size());
}

// Any line of at most two characters ends the head. That includes `ab` and the bare `\r\r`, so the
// later `Y: 2` line is never parsed.
TEST(HttpHeaders, HeadEndsAtALineOfTwoCharactersOrFewer) {
    for (const char* end : {"\r\n", "\n", "ab\n", "\r\r\n"}) {
        const ReadResult r = ReadFrom(std::string("GET / HTTP/1.0\r\nX: 1\r\n") + end + "Y: 2\r\n\r\n");
        EXPECT_EQ(Outcome::Complete, r.outcome);
        EXPECT_EQ(0u, r.request.headers.count("Y")) << end;
    }
}

// One row of the Content-Length table. `body` is what the reader is expected to keep from `bytes`.
struct BodyCase {
    const char* head;   // header lines after the request line, each with CR LF
    const char* bytes;  // what follows the empty line
    const char* body;
};

class ContentLength : public ::testing::TestWithParam<BodyCase> {};

// Builds a POST with the row's headers, the empty line and then the row's bytes, and checks that
// only the announced count became the body.
TEST_P(ContentLength, BodyBytes) {
    const ReadResult r = ReadFrom(std::string("POST /x HTTP/1.0\r\n") + GetParam().head + "\r\n" + GetParam().bytes);
    EXPECT_EQ(GetParam().body, r.request.body);
}

// Trace of `Content-Length:12`: reading starts one character past where the digits begin, so only
// `2` is taken, giving `he`. A value that is not a number, an empty value or a missing header
// gives no body. With two headers the later one (1) counts.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentLength,
    ::testing::Values(
        BodyCase{"Content-Length: 5\r\n", "hello world", "hello"},
        BodyCase{"content-length: 5\r\n", "hello world", "hello"},
        BodyCase{"CONTENT-LENGTH:    5\r\n", "hello world", "hello"},
        // The number is read from a fixed position after the colon.
        BodyCase{"Content-Length:12\r\n", "hello world", "he"},
        BodyCase{"Content-Length: x5\r\n", "hello world", ""},
        BodyCase{"Content-Length: \r\n", "hello world", ""},
        BodyCase{"", "hello world", ""},
        BodyCase{"Content-Length: 3\r\nContent-Length: 1\r\n", "abc", "a"}));

// The body holds what came, never more: a client that announces a large
// body and sends little (or closes) costs what it sent.
TEST(HttpBody, StreamEndingEarlyKeepsOnlyWhatCame) {
    // Six bytes are announced but three arrive, so the body is `abc` and the outcome reports the
    // early end.
    const ReadResult r = ReadFrom("POST /x HTTP/1.0\r\nContent-Length: 6\r\n\r\nabc");
    EXPECT_EQ(Outcome::EndedEarly, r.outcome);
    EXPECT_EQ("abc", r.request.body);
}

// The body's capacity is bounded by what arrived, not by the announced 1 MiB. For example, 300000
// bytes sent allows at most 600000 of capacity, and 0 bytes sent allows at most 8192.
TEST(HttpBody, MemoryFollowsTheBytesThatArriveNotTheAnnouncedLength) {
    const std::string announced = "GET /quoteData?symbol=QRVX&field=1 HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n";
    for (const std::size_t sent : {std::size_t(0), std::size_t(10), std::size_t(5000), std::size_t(300000)}) {
        const ReadResult r = ReadFrom(announced + std::string(sent, 'b'));
        EXPECT_EQ(Outcome::EndedEarly, r.outcome) << sent;
        EXPECT_EQ(sent, r.request.body.size());
        // Room for what came and for growing by doubling, not for the MiB announced.
        EXPECT_LE(r.request.body.capacity(), std::max<std::size_t>(2 * sent, 8192)) << sent;
        EXPECT_EQ("QRVX", r.request.queries["symbol"]);
    }
}

// Hands out its text a few bytes at a time, as a socket does.
class Trickle : public std::streambuf {
public:
    // Keeps its own copy of the text, so the get-area pointers set in `underflow` stay valid for
    // as long as this object lives.
    explicit Trickle(const std::string& text) : m_text(text) {}

protected:
    // Each refill exposes at most 7 bytes, so a reader that assumes one refill delivers a whole
    // line or body sees a cut. It returns the first new byte without consuming it, as `underflow`
    // must, and signals EOF once `m_at` reaches the end.
    int_type underflow() override {
        if (m_at >= m_text.size()) return traits_type::eof();
        const std::size_t n = std::min<std::size_t>(7, m_text.size() - m_at);
        char* const begin = &m_text[m_at];
        setg(begin, begin, begin + n);
        m_at += n;
        return traits_type::to_int_type(*begin);
    }

private:
    std::string m_text;
    std::size_t m_at = 0;
};

TEST(HttpBody, BodyArrivingInSmallPiecesIsReadWhole) {
    std::string body;
    // Counting digits separated by commas make each position's content distinct, so a misplaced or
    // repeated piece would change the body. The loop stops at 10000 bytes or more, and the resize
    // cuts it to exactly 10000.
    for (int i = 0; body.size() < 10000; ++i) body += std::to_string(i) + ",";
    body.resize(10000);
    // The trailing `rest` lies past the announced length and must not be taken into the body.
    Trickle trickle("POST /x HTTP/1.0\r\nContent-Length: 10000\r\n\r\n" + body + "rest");
    std::istream in(&trickle);
    HttpIncomingThings request;
    EXPECT_EQ(Outcome::Complete, HttpRequestReader().Read(in, request));
    EXPECT_TRUE(body == request.body);
}

// The value is taken from a fixed offset after the name, with CR and LF stripped. With
// `Content-Type: text/plain` that gives `text/plain`. Without the space, the offset lands one
// character late and gives `ext/plain`. The name matches in any case.
TEST(HttpContentType, TakenFromAFixedPositionWithoutTheLineEnd) {
    EXPECT_EQ("text/plain", ReadFrom("GET / HTTP/1.0\r\nContent-Type: text/plain\r\n\r\n").request.content_type);
    EXPECT_EQ("text/plain", ReadFrom("GET / HTTP/1.0\r\ncontent-type: text/plain\n\n").request.content_type);
    EXPECT_EQ("ext/plain", ReadFrom("GET / HTTP/1.0\r\nContent-Type:text/plain\r\n\r\n").request.content_type);
}

// The lowercase method `post` still counts as a POST, and the form type matches despite its `;
// charset` suffix. Body pairs are URL-decoded (`%41` to `A`, `+` to space). The path's `b` is kept
// over the body's.
TEST(HttpForm, PostWithFormTypeAddsBodyPairsAndPathPairsWin) {
    const std::string body = "a=1&b=from+body&c=%41";
    const std::string head = "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const ReadResult post = ReadFrom("post /x?b=path HTTP/1.0\r\n" + head + body);
    EXPECT_EQ("1", post.request.queries["a"]);
    EXPECT_EQ("path", post.request.queries["b"]);
    EXPECT_EQ("A", post.request.queries["c"]);

    // A GET with the same head keeps the raw body but adds no body pairs to the queries.
    const ReadResult get = ReadFrom("GET /x?b=path HTTP/1.0\r\n" + head + body);
    EXPECT_EQ(body, get.request.body);
    EXPECT_EQ(1u, get.request.queries.size());
    EXPECT_EQ("path", get.request.queries["b"]);

    // A POST of another content type leaves its body pairs out of the queries.
    const ReadResult otherType =
        ReadFrom("POST /x HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=1");
    EXPECT_TRUE(otherType.request.queries.empty());
}

TEST(HttpQueries, LastValueWinsAndOnlyPairsCount) {
    // Trace: `a` is set twice and keeps `2`. `flag` has no `=` and is dropped. `b=x=y` splits at
    // the first `=`. The empty piece between `&&` adds nothing, and `c=` gives an empty value. The
    // path still holds the raw query text.
    const ReadResult r = ReadFrom("GET /x?a=1&a=2&flag&b=x=y&&c= HTTP/1.0\r\n\r\n");
    EXPECT_EQ("2", r.request.queries["a"]);
    EXPECT_EQ("x=y", r.request.queries["b"]);
    EXPECT_EQ("", r.request.queries["c"]);
    EXPECT_EQ(0u, r.request.queries.count("flag"));
    EXPECT_EQ("/x?a=1&a=2&flag&b=x=y&&c=", r.request.path);
}

TEST(HttpQueries, UrlDecode) {
    // `+` becomes a space and `%41` becomes `A`. An escape with fewer than two characters after
    // `%` is kept as written. Hex digits may be mixed case (`%aB` gives byte 0xAB). `%2B` yields
    // `+`, not a space, so decoding happens only once.
    EXPECT_EQ("a bA", HttpRequestReader::UrlDecode("a+b%41"));
    EXPECT_EQ("x%4", HttpRequestReader::UrlDecode("x%4"));
    EXPECT_EQ("%", HttpRequestReader::UrlDecode("%"));
    EXPECT_EQ(std::string("\0", 1), HttpRequestReader::UrlDecode("%zz"));
    EXPECT_EQ("\xAB" "c", HttpRequestReader::UrlDecode("%aBc"));
    EXPECT_EQ("+", HttpRequestReader::UrlDecode("%2B"));
}

// Trace: pairs split at `;` with surrounding spaces trimmed, and the space inside `two words` is
// kept. The later `a=3` replaces `a=1`. `c%41=%42` decodes to `cA`=`B`. A second Cookie header
// adds `last` with an empty value, giving four keys.
TEST(HttpCookies, PairsAreDecodedAndLaterOnesReplace) {
    const ReadResult r = ReadFrom(
        "GET / HTTP/1.0\r\n"
        "Cookie:  a=1; b=two words;a=3;c%41=%42\r\n"
        "Cookie: last\r\n"
        "\r\n");
    EXPECT_EQ("3", r.request.cookies["a"]);
    EXPECT_EQ("two words", r.request.cookies["b"]);
    EXPECT_EQ("B", r.request.cookies["cA"]);
    EXPECT_EQ("", r.request.cookies["last"]);
    EXPECT_EQ(4u, r.request.cookies.size());
}

TEST(HttpCookies, SemicolonBeforeAnyEqualsStaysInTheName) {
    HttpConstMap<std::string, std::string> cookies;
    // The name runs up to the first `=`, so a `;` before it stays in the name.
    HttpRequestReader::ParseCookies("x;y=1", cookies);
    EXPECT_EQ("1", cookies["x;y"]);
}

TEST(HttpConnection, OnlyOneRequestIsRead) {
    // The reader stops after the first request's empty line and leaves the second request
    // untouched in the stream.
    const ReadResult r = ReadFrom("GET /first HTTP/1.0\r\n\r\nGET /second HTTP/1.0\r\n\r\n");
    EXPECT_EQ("/first", r.request.path);
    EXPECT_EQ("GET /second HTTP/1.0\r\n\r\n", r.unread);
}

// ---- bounds

HttpRequestLimits SmallLimits() {
    // Limits small enough that short test strings reach and pass each of them.
    HttpRequestLimits limits;
    limits.maxLineBytes = 64;
    limits.maxHeaderLines = 3;
    limits.maxBodyBytes = 16;
    return limits;
}

TEST(HttpLimits, DefaultsAreEightKibLinesHundredHeadersOneMibBody) {
    const HttpRequestLimits limits;
    EXPECT_EQ(8u * 1024, limits.maxLineBytes);
    EXPECT_EQ(100u, limits.maxHeaderLines);
    EXPECT_EQ(1024u * 1024, limits.maxBodyBytes);
}

// A request line over the limit leaves the record empty: no method, no path and no queries.
TEST(HttpLimits, OverlongRequestLineAnswersNoRequest) {
    const std::string path = "/quoteData?symbol=" + std::string(100, 'A');
    const ReadResult r = ReadFrom("GET " + path + " HTTP/1.0\r\n\r\n", SmallLimits());
    EXPECT_EQ(Outcome::LineTooLong, r.outcome);
    EXPECT_EQ("", r.request.path);
    EXPECT_EQ("", r.request.request_type);
    EXPECT_TRUE(r.request.queries.empty());
    // It stopped reading soon after the limit.
    EXPECT_GE(r.unread.size(), path.size() - 64);

    // Blank lines before the request line are bounded too.
    EXPECT_EQ(Outcome::LineTooLong, ReadFrom(std::string(100, '\n') + "GET / HTTP/1.0\r\n\r\n", SmallLimits()).outcome);
    // So does the rest of the request line.
    EXPECT_EQ(Outcome::LineTooLong,
              ReadFrom("GET / HTTP/1.0" + std::string(100, ' ') + "\r\n\r\n", SmallLimits()).outcome);
}

TEST(HttpLimits, LinesAtTheLimitAreRead) {
    // Trace: `GET /?a=` is 8 bytes, the padding 47, and ` HTTP/1.0` 9, which totals exactly 64.
    // The header is `X: ` plus 61 bytes, also 64. It appears once with LF and once with CR LF, and
    // the two values are joined.
    const std::string requestLine = "GET /?a=" + std::string(47, 'x') + " HTTP/1.0";
    ASSERT_EQ(64u, requestLine.size());
    const std::string header = "X: " + std::string(64 - 3, 'y');
    const ReadResult r = ReadFrom(requestLine + "\r\n" + header + "\n" + header + "\r\n\r\n", SmallLimits());
    EXPECT_EQ(Outcome::Complete, r.outcome);
    EXPECT_EQ(std::string(47, 'x'), r.request.queries["a"]);
    EXPECT_EQ(std::string(61, 'y') + " " + std::string(61, 'y'), r.request.headers["X"]);
}

// A line's length is its bytes without its line end, CR LF or LF alike, as
// the help page states the limit of the request line. The request line is
// tried with and without a protocol version (the path then ends the line)
// and after a blank line, which is not part of it.
struct LineLimitCase {
    // Length of the line without its line end.
    std::size_t bytes;
    const char* end;
};

// 8192 equals the default `maxLineBytes`. 8193 is one over it, and each length is tried with both
// line ends.
const LineLimitCase kLineLimitCases[] = {{8192, "\r\n"}, {8192, "\n"}, {8193, "\r\n"}, {8193, "\n"}};

// A GET of one QRVX quote, padded to `bytes` with an extra query key.
std::string RequestLineOf(std::size_t bytes, bool withVersion) {
    // Trace for 8192 bytes with a version: the start is 39 bytes and ` HTTP/1.0` is 9, so the
    // padding is 8144 bytes of `p`. Without a version the padding is 8153.
    const std::string start = "GET /quoteData?symbol=QRVX&field=1&pad=";
    const std::string version = withVersion ? " HTTP/1.0" : "";
    return start + std::string(bytes - start.size() - version.size(), 'p') + version;
}

TEST(HttpLimits, RequestLineOfEightKibIsReadWithEitherLineEnd) {
    for (const LineLimitCase& c : kLineLimitCases) {
        for (const bool withVersion : {true, false}) {
            for (const char* before : {"", "\r\n"}) {
                const std::string line = RequestLineOf(c.bytes, withVersion);
                ASSERT_EQ(c.bytes, line.size());
                SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + (c.end[0] == '\r' ? "CR LF" : "LF") +
                             (withVersion ? ", with version" : ", without version") +
                             (before[0] != '\0' ? ", after a blank line" : ""));
                // The same line end closes the request line, the Host line and the head. `before`
                // adds an optional blank line that must not count toward the limit.
                const ReadResult r = ReadFrom(before + line + c.end + "Host: x" + c.end + c.end);
                if (c.bytes <= 8192) {
                    EXPECT_EQ(Outcome::Complete, r.outcome);
                    EXPECT_EQ("QRVX", r.request.queries["symbol"]);
                    // Without a version the head ends at the request line, so Host is never read.
                    // `operator[]` then yields an empty string.
                    EXPECT_EQ(withVersion ? "x" : "", r.request.headers["Host"]);
                } else {
                    EXPECT_EQ(Outcome::LineTooLong, r.outcome);
                    EXPECT_EQ("", r.request.path);
                    EXPECT_TRUE(r.request.queries.empty());
                }
            }
        }
    }
}

// `X-Pad: ` is 7 bytes, so each header line is exactly `c.bytes` long, and the value holds
// `c.bytes - 7` bytes.
TEST(HttpLimits, HeaderLineOfEightKibIsReadWithEitherLineEnd) {
    for (const LineLimitCase& c : kLineLimitCases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + (c.end[0] == '\r' ? "CR LF" : "LF"));
        const std::string header = "X-Pad: " + std::string(c.bytes - 7, 'h');
        const ReadResult r = ReadFrom(std::string("GET /a HTTP/1.0") + c.end + header + c.end + "Host: x" + c.end +
                                      c.end);
        if (c.bytes <= 8192) {
            EXPECT_EQ(Outcome::Complete, r.outcome);
            EXPECT_EQ(c.bytes - 7, r.request.headers["X-Pad"].size());
            EXPECT_EQ("x", r.request.headers["Host"]);
        } else {
            EXPECT_EQ(Outcome::LineTooLong, r.outcome);
            EXPECT_EQ(0u, r.request.headers.count("X-Pad"));
            EXPECT_EQ("/a", r.request.path);
        }
    }
}

// An overlong header line stops reading before the body. The path and queries from the request
// line remain, and the long header is not recorded.
TEST(HttpLimits, OverlongHeaderLineEndsTheHeadWithoutBody) {
    const ReadResult r = ReadFrom(
        "POST /x?a=1 HTTP/1.0\r\nContent-Length: 3\r\nX: " + std::string(100, 'z') + "\r\n\r\nabc", SmallLimits());
    EXPECT_EQ(Outcome::LineTooLong, r.outcome);
    EXPECT_EQ("/x?a=1", r.request.path);
    EXPECT_EQ("1", r.request.queries["a"]);
    EXPECT_EQ(0u, r.request.headers.count("X"));
    EXPECT_TRUE(r.request.body.empty());
}

// Exactly three headers is within the limit, so the body is read. Five headers fail at the fourth:
// the first three are kept and no body is read.
TEST(HttpLimits, HeadersBeyondTheCountAreNotRead) {
    const std::string three = "A: 1\r\nB: 2\r\nContent-Length: 3\r\n";
    const ReadResult atLimit = ReadFrom("POST /x HTTP/1.0\r\n" + three + "\r\nabc", SmallLimits());
    EXPECT_EQ(Outcome::Complete, atLimit.outcome);
    EXPECT_EQ("abc", atLimit.request.body);

    const ReadResult over = ReadFrom("POST /x?q=1 HTTP/1.0\r\n" + three + "D: 4\r\nE: 5\r\n\r\nabc", SmallLimits());
    EXPECT_EQ(Outcome::TooManyHeaders, over.outcome);
    EXPECT_EQ(3u, over.request.headers.size());
    EXPECT_EQ(0u, over.request.headers.count("D"));
    EXPECT_TRUE(over.request.body.empty());
    EXPECT_EQ("1", over.request.queries["q"]);
}

// 100000 headers with the default limits stop after 100 are recorded.
TEST(HttpLimits, ManyHeadersWithDefaultLimits) {
    std::string many = "GET /x HTTP/1.0\r\n";
    for (int i = 0; i < 100000; ++i) many += "H" + std::to_string(i) + ": v\r\n";
    const ReadResult r = ReadFrom(many + "\r\n");
    EXPECT_EQ(Outcome::TooManyHeaders, r.outcome);
    EXPECT_EQ(100u, r.request.headers.size());
}

TEST(HttpLimits, HugeContentLengthReadsNoBodyButTheRequestStands) {
    // Each length exceeds 16, from one over the limit up to values beyond 64 bits. The body is not
    // read, so the form pairs are never added, and only `a` from the path is in the queries.
    for (const char* length : {"17", "1048577", "18446744073709551615", "99999999999999999999999"}) {
        const ReadResult r = ReadFrom(std::string("POST /x?a=1 HTTP/1.0\r\n"
                                                  "Content-Type: application/x-www-form-urlencoded\r\n"
                                                  "Content-Length: ") +
                                          length + "\r\n\r\nb=2&c=3&d=4&e=5&f=6",
                                      SmallLimits());
        EXPECT_EQ(Outcome::BodyTooLarge, r.outcome) << length;
        EXPECT_TRUE(r.request.body.empty());
        EXPECT_EQ("/x?a=1", r.request.path);
        EXPECT_EQ(1u, r.request.queries.size());
    }
    // Exactly 16 announced and allowed: the body takes 16 bytes, and `XYZ` is left unread.
    const ReadResult atLimit = ReadFrom("POST /x HTTP/1.0\r\nContent-Length: 16\r\n\r\n0123456789abcdefXYZ", SmallLimits());
    EXPECT_EQ(Outcome::Complete, atLimit.outcome);
    EXPECT_EQ("0123456789abcdef", atLimit.request.body);
}

// 1048576 is the default limit and reads whole. One byte more is refused outright, and no body is
// kept.
TEST(HttpLimits, DefaultBodyLimitIsOneMib) {
    const std::string mib(1024 * 1024, 'b');
    const ReadResult fits = ReadFrom("POST /x HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n" + mib);
    EXPECT_EQ(Outcome::Complete, fits.outcome);
    EXPECT_EQ(mib.size(), fits.request.body.size());
    const ReadResult over = ReadFrom("POST /x HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n" + mib + "b");
    EXPECT_EQ(Outcome::BodyTooLarge, over.outcome);
    EXPECT_TRUE(over.request.body.empty());
}

// Every cut of a full request reads without fault and keeps what was complete.
TEST(HttpRequestLine, EveryTruncationReadsSafely) {
    // The body announced as 5 bytes is `x=1&y`, so only the full string completes. Every shorter
    // prefix, the empty one included, must end in a non-complete outcome.
    const std::string full =
        "POST /quoteData?symbol=IBM HTTP/1.0\r\nCookie: a=1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\nx=1&y";
    for (std::size_t cut = 0; cut <= full.size(); ++cut) {
        const ReadResult r = ReadFrom(full.substr(0, cut));
        if (cut < full.size()) {
            EXPECT_NE(Outcome::Complete, r.outcome) << cut;
        } else {
            EXPECT_EQ(Outcome::Complete, r.outcome);
            EXPECT_EQ("1", r.request.queries["x"]);
            EXPECT_EQ("IBM", r.request.queries["symbol"]);
        }
    }
}

}  // namespace
