// Tells the server who is logged in: one line per fresh TCP connection,
//   "/DRV <md5 of name, 32 lower-case hex digits> <name> mac\n"
// Nothing is read back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace dorvane {

class Resolver;

inline constexpr int kServerPort = 19002;
inline constexpr int kReportTimeoutSeconds = 2;

// The lower-case hex form of the MD5 digest of `text`'s bytes.
std::string getMD5Hash(std::string_view text);

// "/DRV <digest> <name> mac", without the line feed.
std::string reportLine(std::string_view digest, std::string_view name);

// Connects to host:port over TCP, allowing `timeoutSeconds` in all for the
// name look-up and the connection, and writes `line` plus a line feed.
// Returns true when the connection was made, whatever the write did.
// On failure logs one "sockWriteLine, " line naming the address and cause.
bool sockWriteLine(const std::string& host, int port, std::string_view line, int timeoutSeconds);

// The same, looking the host up through `resolver` instead of the system's.
bool sockWriteLine(Resolver& resolver, const std::string& host, int port, std::string_view line,
                   int timeoutSeconds);

// Logs the name and its digest, then sends its report line to the built-in
// server. Returns what sockWriteLine returns.
bool sendUname(const std::string& uname);

// The same, handing the line to `deliver` (which has sockWriteLine's
// parameters and result) instead of sockWriteLine.
using LineDelivery = std::function<bool(const std::string& host, int port, std::string_view line,
                                        int timeoutSeconds)>;
bool sendUname(const std::string& uname, const LineDelivery& deliver);

}  // namespace dorvane
