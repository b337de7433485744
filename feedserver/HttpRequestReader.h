// Reads one HTTP/1.0 request (request line, header lines, optional body) from
// any std::istream into an HttpIncomingThings. Separate from the transport so
// it can be driven over in-memory streams; the socket layer adds the time limit.
#ifndef QUORVEX_FEED_HTTP_REQUEST_READER_H
#define QUORVEX_FEED_HTTP_REQUEST_READER_H

#include <cstddef>
#include <istream>
#include <string>

#include "HttpIncomingThings.h"

// What one request may hold. Anything beyond ends the reading there; the
// request is still answered from what was read (see HttpRequestReader::Read).
struct HttpRequestLimits {
    std::size_t maxLineBytes = 8 * 1024;      // request line and each header line, without its line end
    std::size_t maxHeaderLines = 100;
    std::size_t maxBodyBytes = 1024 * 1024;   // a larger Content-Length reads no body
};

class HttpRequestReader {
public:
    enum class Outcome {
        Complete,        // head and body as announced
        EndedEarly,      // the stream ended or failed before the head (or body) was complete
        LineTooLong,     // a line passed maxLineBytes; an overlong request line clears path and type
        TooManyHeaders,  // more than maxHeaderLines header lines; the rest is not read
        BodyTooLarge,    // Content-Length above maxBodyBytes; no body was read
    };

    explicit HttpRequestReader(const HttpRequestLimits& limits = HttpRequestLimits());

    // Fills request_type, path, headers, content_type, cookies, body and
    // queries (form body of a POST, then the path's query). The address
    // fields of `request` are left as they are. The body holds the bytes that
    // came, up to Content-Length: memory follows what the client sends, not
    // what it announces, so a stream that ends early leaves the body short.
    Outcome Read(std::istream& in, HttpIncomingThings& request) const;

    // "+" to a blank, "%XY" to the byte XY (a non-hex digit counts as 0); a
    // "%" with fewer than two characters after it stays as it is.
    static std::string UrlDecode(const std::string& text);
    // "&"-separated (or whitespace-separated) name=value words, URL-decoded;
    // a later pair replaces an earlier one with the same name.
    static void ParseUrl(std::string text, HttpConstMap<std::string, std::string>& pairs);
    // The pairs of one Cookie header value (the text after "Cookie:").
    static void ParseCookies(const std::string& text, HttpConstMap<std::string, std::string>& cookies);

private:
    HttpRequestLimits m_limits;
};

#endif
