// Checks the command line's listening address and port before the HTTP server
// starts, so a wrong value gets a clear message instead of a failing accept
// thread.
#ifndef QUORVEX_FEED_LISTENING_ADDRESS_H
#define QUORVEX_FEED_LISTENING_ADDRESS_H

#include <string>

// Accepts an empty address (every local address) or a dotted-quad IPv4 text,
// and a port of 1 to 65535 written in decimal digits; then binds a probe
// socket to make sure the port can be listened on. On success returns true
// and sets `port`; otherwise returns false and sets `error` to a one-line
// message for standard error (the program then exits with status 1).
bool CheckListeningAddress(const std::string& ipText, const std::string& portText, unsigned short& port,
                           std::string& error);

#endif
