// One HTTP request read from arbitrary bytes through an in-memory stream, with
// small limits so the bounds are reached often. The record must respect them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "HttpRequestReader.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HttpRequestLimits limits;
    limits.maxLineBytes = 256;
    limits.maxHeaderLines = 8;
    limits.maxBodyBytes = 512;

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    HttpIncomingThings request;
    const HttpRequestReader::Outcome outcome = HttpRequestReader(limits).Read(in, request);

    Require(request.body.size() <= limits.maxBodyBytes);
    Require(request.request_type.size() + request.path.size() <= limits.maxLineBytes);
    Require(request.headers.size() <= limits.maxHeaderLines + 1);  // the request line's rest may hold one
    if (outcome == HttpRequestReader::Outcome::LineTooLong && request.path.empty()) {
        Require(request.queries.empty() || !request.body.empty());
    }
    // A body cut short by the end of the input is zero-filled up to its
    // Content-Length, so form pairs may hold more bytes than the input.
    for (const auto& pair : request.queries) {
        Require(pair.first.size() <= size + request.body.size() && pair.second.size() <= size + request.body.size());
    }
    // Decoding never grows a text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    Require(HttpRequestReader::UrlDecode(text).size() <= text.size());
    return 0;
}
