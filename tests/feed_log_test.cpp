// The feed server's log lines as they reach the console: control bytes are
// shown escaped, every other byte as it was given, the final line end kept.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "FeedLog.h"

namespace {

struct LogCase {
    std::string given;
    std::string shown;
};

TEST(FeedLog, ControlBytesAreShownEscapedAndNothingElseChanges) {
    const LogCase cases[] = {
        {"[outgoing] (2): Requesting option chain: symbol=QRVX\n",
         "[outgoing] (2): Requesting option chain: symbol=QRVX\n"},
        {"symbol=\x1b[2J\n", "symbol=\\x1b[2J\n"},
        {"symbol=\x1b]0;owned\x07 end\n", "symbol=\\x1b]0;owned\\x07 end\n"},
        {"tab\tcr\rline\ninside\n", "tab\\x09cr\\x0dline\\x0ainside\n"},
        {"two ends\n\n", "two ends\\x0a\n"},
        {std::string("nul\0byte\n", 9), "nul\\x00byte\n"},
        {"\x1f\x20~\x7f\n", "\\x1f ~\\x7f\n"},
        {"high \x80\xc3\xa9\xff stay\n", "high \x80\xc3\xa9\xff stay\n"},
        {"a backslash \\x1b stays\n", "a backslash \\x1b stays\n"},
        {"no line end\x1b", "no line end\\x1b"},
        {"\n", "\n"},
        {"", ""},
    };
    for (const LogCase& c : cases) EXPECT_EQ(c.shown, LoggedForm(c.given)) << c.given;
}

// The escaping is on the road every log line takes to standard output.
TEST(FeedLog, WrittenLinesAreEscaped) {
    std::ostringstream captured;
    std::streambuf* const previous = std::cout.rdbuf(captured.rdbuf());
    (LogLine() << "[outgoing] (" << 7u << "): symbol=" << std::string("\x1b[2J") << "\n").Write();
    (LogLine() << "plain " << 8 << "\n").Write();
    std::cout.rdbuf(previous);
    EXPECT_EQ("[outgoing] (7): symbol=\\x1b[2J\nplain 8\n", captured.str());
}

}  // namespace
