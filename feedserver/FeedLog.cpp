#include "FeedLog.h"

#include <atomic>
#include <iostream>
#include <streambuf>

#include "LogWriter.h"

namespace {

std::atomic<LogWriter*> g_pLogWriter{nullptr};

// Collects what it is given up to each "\n" and logs it as one line.
class LineLoggingBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        m_line.push_back(traits_type::to_char_type(c));
        if (m_line.back() == '\n') {
            WriteLogLine(m_line);
            m_line.clear();
        }
        return c;
    }

private:
    std::string m_line;
};

}  // namespace

void SetLogWriter(LogWriter* writer) {
    g_pLogWriter.store(writer);
}

void WriteConsoleText(const std::string& text) {
    if (LogWriter* const writer = g_pLogWriter.load()) {
        writer->Post(text);
        return;
    }
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();  // visible at once also when standard output is a pipe
}

std::ostream& LogLineStream() {
    static LineLoggingBuffer* const buffer = new LineLoggingBuffer;  // used until the process ends
    static std::ostream* const stream = new std::ostream(buffer);
    return *stream;
}
