// The three error lines of the feed server's answers, each a whole body, sent
// under status 200 like any answer: clients tell errors apart by these texts.
#ifndef QUORVEX_FEED_ERROR_LINES_H
#define QUORVEX_FEED_ERROR_LINES_H

namespace ErrorLines {

// A request the router cannot serve, or one the service refused.
constexpr const char kInvalidRequest[] = "0,Invalid request, please try again.\n";
// No login has succeeded on the present connection to the service.
constexpr const char kNotConnected[] = "0,Quorvex Feed client is not connected.\n";
// No answer came within the request's time-out.
constexpr const char kTimeout[] = "0,TIMEOUT\n";

}  // namespace ErrorLines

#endif
