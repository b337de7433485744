#include "HttpRequestReader.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

const std::string kFormType = "application/x-www-form-urlencoded";

bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

std::string Trim(const std::string& text) {
    const char* const kBlanks = " \t\r\n";
    const std::string::size_type first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    const std::string::size_type last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Decimal digits after optional leading blanks; none gives 0, a value past
// the largest 64-bit number saturates (and is then far above any body limit).
unsigned long long ParseContentLength(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    const unsigned long long kMax = std::numeric_limits<unsigned long long>::max();
    unsigned long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (value > (kMax - digit) / 10) return kMax;
        value = value * 10 + digit;
    }
    return value;
}

// The request's bytes, taken straight from the stream's buffer: a byte at a
// time through the stream itself would build a sentry (and flush the tied
// output) for every byte. The end of the input, or a stream that was not
// good to begin with, reads as the end of file, which is also noted in the
// stream's state as reading through it would.
class ByteSource {
public:
    typedef std::char_traits<char> Traits;

    explicit ByteSource(std::istream& in) : m_in(in), m_buffer(in.good() ? in.rdbuf() : nullptr) {}

    int Peek() { return Ended(m_buffer == nullptr ? Traits::eof() : m_buffer->sgetc()); }
    int Get() { return Ended(m_buffer == nullptr ? Traits::eof() : m_buffer->sbumpc()); }
    // Up to `count` bytes; fewer only when the input ends.
    std::size_t Read(char* to, std::size_t count) {
        std::size_t done = 0;
        while (m_buffer != nullptr && done < count) {
            const std::streamsize n = m_buffer->sgetn(to + done, static_cast<std::streamsize>(count - done));
            if (n <= 0) {
                Ended(Traits::eof());
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

private:
    int Ended(int c) {
        if (c == Traits::eof()) {
            m_in.setstate(std::ios::eofbit);
            m_buffer = nullptr;
        }
        return c;
    }

    std::istream& m_in;
    std::streambuf* m_buffer;
};

// Reads a byte at a time, counting against one line's budget. The line end,
// "\r\n" or "\n", is not part of the line's bytes.
class BoundedLineSource {
public:
    BoundedLineSource(ByteSource& in, std::size_t maxLineBytes) : m_in(in), m_maxLineBytes(maxLineBytes) {}

    enum class Result { Line, LastLine, Ended, TooLong };

    // The next line without its "\n" (a "\r" before it stays, as the header
    // loop expects). LastLine: the stream ended after some bytes of it;
    // Ended: the stream ended before any byte.
    Result ReadLine(std::string& line) {
        line.clear();
        for (;;) {
            const int c = m_in.Get();
            if (c == std::char_traits<char>::eof()) return line.empty() ? Result::Ended : Result::LastLine;
            if (c == '\n') return Result::Line;
            if (line.size() >= m_maxLineBytes) {
                if (c != '\r' || m_in.Peek() != '\n') return Result::TooLong;
                m_in.Get();
                line.push_back('\r');
                return Result::Line;
            }
            line.push_back(static_cast<char>(c));
        }
    }

private:
    ByteSource& m_in;
    std::size_t m_maxLineBytes;
};

// Reads `length` bytes into `body` a piece at a time, so that the body grows
// only by what has arrived: a Content-Length alone costs nothing. False when
// the input ends first; `body` then holds what came.
bool ReadBody(ByteSource& in, std::size_t length, std::string& body) {
    char piece[4096];
    while (body.size() < length) {
        const std::size_t wanted = std::min(sizeof piece, length - body.size());
        const std::size_t got = in.Read(piece, wanted);
        body.append(piece, got);
        if (got < wanted) return false;
    }
    return true;
}

}  // namespace

HttpRequestReader::HttpRequestReader(const HttpRequestLimits& limits) : m_limits(limits) {}

HttpRequestReader::Outcome HttpRequestReader::Read(std::istream& stream, HttpIncomingThings& request) const {
    Outcome outcome = Outcome::Complete;
    ByteSource in(stream);
    typedef std::char_traits<char> Traits;

    // Request line: two whitespace-delimited words, then the rest of the line
    // goes through the header loop. All of it but its line end counts against
    // one line's budget; blank lines (and blanks) before it are skipped
    // within a budget of their own.
    bool ended = false;
    bool tooLong = false;
    std::size_t skipped = 0;
    for (int c = in.Peek(); c != Traits::eof() && IsSpace(c); c = in.Peek()) {
        in.Get();
        if (++skipped > m_limits.maxLineBytes) {
            tooLong = true;
            break;
        }
    }
    std::size_t used = 0;
    auto readWord = [&](std::string& word) {
        int c = in.Peek();
        while (c != Traits::eof() && IsSpace(c)) {
            in.Get();
            if (++used > m_limits.maxLineBytes) { tooLong = true; return; }
            c = in.Peek();
        }
        while (c != Traits::eof() && !IsSpace(c)) {
            in.Get();
            if (++used > m_limits.maxLineBytes) { tooLong = true; return; }
            word.push_back(static_cast<char>(c));
            c = in.Peek();
        }
        if (c == Traits::eof()) ended = true;
    };
    if (!tooLong) readWord(request.request_type);
    if (!tooLong && !ended) readWord(request.path);

    std::string line;
    if (!tooLong && !ended) {
        BoundedLineSource rest(in, m_limits.maxLineBytes - used);
        switch (rest.ReadLine(line)) {
            case BoundedLineSource::Result::Line: break;
            case BoundedLineSource::Result::LastLine:
            case BoundedLineSource::Result::Ended: ended = true; break;
            case BoundedLineSource::Result::TooLong: tooLong = true; break;
        }
    }
    if (tooLong) {
        // A cut request line could name a different request: answer none.
        request.request_type.clear();
        request.path.clear();
        return Outcome::LineTooLong;
    }
    if (ended) outcome = Outcome::EndedEarly;

    // Header loop: a line of 2 characters or fewer ("", "\r") ends it.
    unsigned long long contentLength = 0;
    BoundedLineSource lines(in, m_limits.maxLineBytes);
    std::size_t headerLines = 0;
    bool headComplete = !ended;
    while (line.size() > 2) {
        const std::string::size_type colon = line.find(':');
        if (colon != std::string::npos) {
            const std::string name = Trim(line.substr(0, colon));
            std::string& value = request.headers[name];
            if (!value.empty()) value += ' ';
            value += Trim(line.substr(colon + 1));

            if (line.size() > 14 && StartsWithNoCase(line, "Content-Type:")) {
                request.content_type = line.substr(14);
                if (!request.content_type.empty() && request.content_type.back() == '\r') {
                    request.content_type.pop_back();
                }
            } else if (line.size() > 16 && StartsWithNoCase(line, "Content-Length:")) {
                contentLength = ParseContentLength(line.substr(16));
            } else if (line.size() > 6 && StartsWithNoCase(line, "Cookie:")) {
                ParseCookies(line.substr(7), request.cookies);
            }
        }
        if (ended) break;

        if (headerLines == m_limits.maxHeaderLines) {
            // Room for the empty line that ends the head, nothing more.
            const BoundedLineSource::Result result = lines.ReadLine(line);
            if (result == BoundedLineSource::Result::Line && line.size() <= 2) break;
            if (result == BoundedLineSource::Result::Ended ||
                (result == BoundedLineSource::Result::LastLine && line.size() <= 2)) {
                ended = true;
                break;
            }
            outcome = Outcome::TooManyHeaders;
            headComplete = false;
            line.clear();
            break;
        }
        switch (lines.ReadLine(line)) {
            case BoundedLineSource::Result::Line: ++headerLines; break;
            case BoundedLineSource::Result::LastLine: ++headerLines; ended = true; break;
            case BoundedLineSource::Result::Ended: ended = true; line.clear(); break;
            case BoundedLineSource::Result::TooLong: outcome = Outcome::LineTooLong; line.clear(); break;
        }
        if (outcome == Outcome::LineTooLong) {
            headComplete = false;
            break;
        }
    }
    if (ended) {
        headComplete = false;
        if (outcome == Outcome::Complete) outcome = Outcome::EndedEarly;
    }

    // Body: only after a whole head, and only within the limit.
    if (headComplete && contentLength != 0) {
        if (contentLength > m_limits.maxBodyBytes) {
            outcome = Outcome::BodyTooLarge;
        } else if (!ReadBody(in, static_cast<std::size_t>(contentLength), request.body)) {
            outcome = Outcome::EndedEarly;
        }
    }

    if (EqualsNoCase(request.request_type, "POST") &&
        EqualsNoCase(request.content_type.substr(0, request.content_type.find(';')), kFormType)) {
        ParseUrl(request.body, request.queries);
    }
    const std::string::size_type question = request.path.find('?');
    if (question != std::string::npos) ParseUrl(request.path.substr(question + 1), request.queries);
    return outcome;
}

std::string HttpRequestReader::UrlDecode(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded.push_back(' ');
        } else if (c == '%' && i + 2 < text.size()) {
            decoded.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

void HttpRequestReader::ParseUrl(std::string text, HttpConstMap<std::string, std::string>& pairs) {
    for (char& c : text) {
        if (c == '&') c = ' ';
    }
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !IsSpace(static_cast<unsigned char>(text[i]))) ++i;
        if (i == start) break;
        const std::string word = text.substr(start, i - start);
        const std::string::size_type equals = word.find('=');
        if (equals == std::string::npos) continue;
        pairs[UrlDecode(word.substr(0, equals))] = UrlDecode(word.substr(equals + 1));
    }
}

void HttpRequestReader::ParseCookies(const std::string& text, HttpConstMap<std::string, std::string>& cookies) {
    // The line's CR is the line end, not part of the last value.
    std::string::size_type end = text.size();
    if (end != 0 && text[end - 1] == '\r') --end;

    std::string name;
    std::string value;
    bool inValue = false;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = text[i];
        if (!inValue) {
            if (c == ' ' && name.empty()) continue;
            if (c == '=') {
                inValue = true;
                continue;
            }
            name.push_back(c);
        } else if (c == ';') {
            cookies[UrlDecode(name)] = UrlDecode(value);
            name.clear();
            value.clear();
            inValue = false;
        } else {
            value.push_back(c);
        }
    }
    if (!name.empty()) cookies[UrlDecode(name)] = UrlDecode(value);
}
