// The console's commands: whitespace-delimited words, read line by line. A
// line is at most a bounded length: standard input that never ends a line
// (/dev/zero, a stuck serial device) must not grow a buffer without end. A
// longer line is no command at all, none of its words counts, and its bytes
// are passed over up to its line end without being kept.
#ifndef QUORVEX_FEED_CONSOLE_READER_H
#define QUORVEX_FEED_CONSOLE_READER_H

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

class ConsoleReader {
public:
    // Ample for "?" and "quit", and for a line typed by hand.
    static constexpr std::size_t kMaxLineBytes = 256;

    // Reads `in`, which must outlive the reader. A line of up to
    // `maxLineBytes` bytes, not counting its "\n", is read for words.
    explicit ConsoleReader(std::istream& in, std::size_t maxLineBytes = kMaxLineBytes);

    // The next word; false at the end of the input or on a read error.
    bool NextWord(std::string& word);

private:
    // Reads the next line that is not too long into m_line; false at the end.
    bool NextLine();

    std::istream& m_in;
    std::vector<char> m_line;  // maxLineBytes + 1: getline's room for the terminating 0
    std::size_t m_lineSize = 0;
    std::size_t m_at = 0;      // the next byte of m_line to look at
    bool m_bEnded = false;
};

#endif
