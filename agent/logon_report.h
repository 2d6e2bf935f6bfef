// Tells the server who is logged in: one line per fresh TCP connection,
//   "/DRV <md5 of name, 32 lower-case hex digits> <name> mac\n"
// Nothing is read back.
#pragma once

#include <string>
#include <string_view>

#include "resolver.h"
#include "settings.h"

namespace dorvane {

// The lower-case hex form of the MD5 digest of `text`'s bytes.
std::string getMD5Hash(std::string_view text);

// "/DRV <digest> <name> mac", without the line feed.
std::string reportLine(std::string_view digest, std::string_view name);

// Connects to the server over TCP, allowing `server.budget` in all for the
// name look-up and the connection, and writes `line` plus a line feed.
// Returns true when the connection was made, whatever the write did.
// On failure logs one "sockWriteLine, " line naming the address and cause.
bool sockWriteLine(Resolver& resolver, const ReportSettings& server, std::string_view line);

// Logs the name and its digest, then sends its report line with
// sockWriteLine and returns what that returns.
bool sendUname(const std::string& uname, Resolver& resolver, const ReportSettings& server);

}  // namespace dorvane
