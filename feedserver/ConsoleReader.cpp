#include "ConsoleReader.h"

#include <cctype>
#include <limits>

namespace {

// The blanks that end a word, as for `std::cin >> word` in the "C" locale.
bool IsBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

ConsoleReader::ConsoleReader(std::istream& in, std::size_t maxLineBytes) : m_in(in), m_line(maxLineBytes + 1) {}

bool ConsoleReader::NextWord(std::string& word) {
    for (;;) {
        while (m_at < m_lineSize && IsBlank(m_line[m_at])) ++m_at;
        if (m_at < m_lineSize) break;
        if (!NextLine()) return false;
    }
    const std::size_t start = m_at;
    while (m_at < m_lineSize && !IsBlank(m_line[m_at])) ++m_at;
    word.assign(m_line.data() + start, m_at - start);
    return true;
}

bool ConsoleReader::NextLine() {
    m_lineSize = 0;
    m_at = 0;
    while (!m_bEnded && !m_in.eof()) {
        m_in.getline(m_line.data(), static_cast<std::streamsize>(m_line.size()));
        const std::size_t stored = static_cast<std::size_t>(m_in.gcount());
        if (m_in.bad()) break;
        if (m_in.eof()) {
            // A last line without its "\n" still counts.
            m_bEnded = true;
            m_lineSize = stored;
            return stored != 0;
        }
        if (!m_in.fail()) {
            m_lineSize = stored - 1;  // the "\n" was counted, not stored
            return true;
        }
        // Too long: pass over the rest of it, keeping nothing.
        m_in.clear();
        m_in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    m_bEnded = true;
    return false;
}
