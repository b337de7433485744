// Console input from arbitrary bytes, with a small line limit taken from the
// first byte. The words read must be exactly those of a plain splitting:
// lines at "\n", every line within the limit into its blank-delimited words,
// every longer line into none.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ConsoleReader.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

std::vector<std::string> Split(const std::string& text, std::size_t limit) {
    std::vector<std::string> words;
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        if (lineEnd - lineStart <= limit) {
            std::string word;
            for (std::size_t i = lineStart; i <= lineEnd; ++i) {
                if (i < lineEnd && !std::isspace(static_cast<unsigned char>(text[i]))) {
                    word += text[i];
                } else if (!word.empty()) {
                    words.push_back(word);
                    word.clear();
                }
            }
        }
        lineStart = lineEnd + 1;
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = data[0] % 64;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::istringstream in(text);
    ConsoleReader reader(in, limit);
    std::vector<std::string> words;
    for (std::string word; reader.NextWord(word);) {
        Require(!word.empty() && word.size() <= limit);
        words.push_back(word);
    }
    Require(words == Split(text, limit));
    return 0;
}
