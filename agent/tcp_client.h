// A one-shot TCP client: looks up a host name, connects within a single
// deadline that covers both the look-up and the connection, writes one line
// and lets the connection go. Nothing is read back.
//
// Every descriptor opened here is close-on-exec, and no write here can raise
// SIGPIPE.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "resolver.h"

namespace dorvane {

// Connects to host:port, trying the resolver's addresses in order, with
// `timeout` in all for the look-up and the connections; each address gets a
// fair share of what is left (the time left divided by the addresses left).
// Once connected, writes `line` and a line feed with sendLine (allowing it
// `sendTimeout`) and closes the connection. Returns true when a connection
// was made, whatever the write did. Otherwise returns false and sets
// `*error` to one line naming the address and the cause, e.g.
//   "dial tcp 127.0.0.1:19002: connect: Connection refused"
//   "dial tcp 10.1.2.3:19002: i/o timeout"
//   "dial tcp example.invalid:19002: lookup example.invalid: i/o timeout"
// When several addresses fail, the error is the first one's.
// REQUIRES: error != nullptr.
bool connectAndWriteLine(Resolver& resolver, const std::string& host, int port, std::string_view line,
                         std::chrono::milliseconds timeout, std::chrono::milliseconds sendTimeout,
                         std::string* error);

// Writes `line` and a line feed to the connected socket `fd`, switching it to
// non-blocking mode and waiting for room in poll, for at most about
// `sendTimeout`.
// Errors end the write quietly; a peer that has gone away never raises
// SIGPIPE. Does not close `fd`.
void sendLine(int fd, std::string_view line, std::chrono::milliseconds sendTimeout);

}  // namespace dorvane
