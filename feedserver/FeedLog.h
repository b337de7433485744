// The feed server's log: one line per request, response, time-out and
// session event on standard output. A line is formatted first and written in
// one operation, so lines of different threads never mix within a line.
#ifndef QUORVEX_FEED_LOG_H
#define QUORVEX_FEED_LOG_H

#include <iostream>
#include <string>

inline void WriteLogLine(const std::string& line) {
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();  // visible at once also when standard output is a pipe
}

#endif
