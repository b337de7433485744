// One HTTP request read from arbitrary bytes through an in-memory stream, with
// small limits so the bounds are reached often. The record must respect them.
#include <algorithm>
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

    // The body holds only bytes of the input, and its buffer follows them
    // (growing by doubling), not the length the input announces.
    Require(request.body.size() <= limits.maxBodyBytes && request.body.size() <= size);
    Require(request.body.capacity() <= std::max<std::size_t>(2 * request.body.size(), 64));
    Require(request.request_type.size() + request.path.size() <= limits.maxLineBytes);
    Require(request.headers.size() <= limits.maxHeaderLines + 1);  // the request line's rest may hold one
    if (outcome == HttpRequestReader::Outcome::LineTooLong && request.path.empty()) {
        Require(request.queries.empty() || !request.body.empty());
    }
    // Every pair is made of input bytes.
    for (const auto& pair : request.queries) Require(pair.first.size() <= size && pair.second.size() <= size);
    // Decoding never grows a text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    Require(HttpRequestReader::UrlDecode(text).size() <= text.size());
    return 0;
}
