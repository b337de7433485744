// The feed server's log: one line per request, response, time-out and
// session event on standard output. A line is formatted first and handed on
// in one piece, so lines of different threads never mix within a line.
#ifndef QUORVEX_FEED_LOG_H
#define QUORVEX_FEED_LOG_H

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <type_traits>

class LogWriter;

// While the program runs, every log line and console text goes through its
// log writer (LogWriter.h), so that no thread waits for the console: main
// sets it before the first line and takes it away (null) once every thread
// that logs has ended. Without one (tests, the usage text before start-up)
// they are written to std::cout at once.
void SetLogWriter(LogWriter* writer);

inline bool IsControlByte(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// The line without its own final "\n".
inline std::size_t ContentLength(const std::string& line) {
    return !line.empty() && line.back() == '\n' ? line.size() - 1 : line.size();
}

// The line as it goes to the console: control bytes, which a client can put
// into a query to drive the operator's terminal, shown as "\x1b" and the
// like. Every other byte stays, and so does the line's own final "\n".
inline std::string LoggedForm(const std::string& line) {
    static const char kHex[] = "0123456789abcdef";
    const std::size_t content = ContentLength(line);
    std::string shown;
    shown.reserve(line.size() + 16);
    for (std::size_t i = 0; i < content; ++i) {
        if (!IsControlByte(line[i])) {
            shown += line[i];
            continue;
        }
        const unsigned char byte = static_cast<unsigned char>(line[i]);
        const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
        shown.append(escaped, sizeof escaped);
    }
    shown.append(line, content, std::string::npos);
    return shown;
}

// Text of whole lines for the console, behind every line logged before it.
void WriteConsoleText(const std::string& text);

inline void WriteLogLine(const std::string& line) {
    const std::string::const_iterator contentEnd = line.begin() + static_cast<std::ptrdiff_t>(ContentLength(line));
    if (std::none_of(line.begin(), contentEnd, IsControlByte))
        WriteConsoleText(line);  // the usual line: nothing to escape, no copy
    else
        WriteConsoleText(LoggedForm(line));
}

// A stream whose complete lines are logged as WriteLogLine does, for
// libraries that log through a std::ostream (dlib's loggers). Its users must
// take turns (dlib's loggers hold their own lock for each line).
std::ostream& LogLineStream();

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
