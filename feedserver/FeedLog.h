// The feed server's log: one line per request, response, time-out and
// session event on standard output. A line is formatted first and written in
// one operation, so lines of different threads never mix within a line.
#ifndef QUORVEX_FEED_LOG_H
#define QUORVEX_FEED_LOG_H

#include <charconv>
#include <iostream>
#include <string>
#include <type_traits>

inline void WriteLogLine(const std::string& line) {
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();  // visible at once also when standard output is a pipe
}

// Builds one log line from texts and decimal numbers, written by Write. A
// line is built on every request, so it is put together by hand rather than
// through a formatting library; texts are taken whole.
class LogLine {
public:
    LogLine() { m_text.reserve(128); }

    LogLine& operator<<(const char* text) {
        m_text.append(text);
        return *this;
    }
    LogLine& operator<<(const std::string& text) {
        m_text.append(text);
        return *this;
    }
    template <typename Number, typename = typename std::enable_if<std::is_integral<Number>::value>::type>
    LogLine& operator<<(Number number) {
        char digits[24];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
        m_text.append(digits, end.ptr);
        return *this;
    }

    void Write() const { WriteLogLine(m_text); }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

#endif
