/*
 * Hashes a user name, logs name and digest, then builds the report line and sends it, with the
 * result of the connection passed back up.
 */
#include "logon_report.h"

#include "logger.h"
#include "md5.h"
#include "tcp_client.h"

namespace dorvane {

std::string getMD5Hash(std::string_view text) { return md5Hex(md5(text)); }

std::string reportLine(std::string_view digest, std::string_view name) {
  // Plain appends, so a percent sign in the name stays as it is; "alice" gives 5 + 32 + 1 + 5 + 4
  // = 47 bytes.
  std::string line = "/DRV ";
  line.append(digest);
  line.push_back(' ');
  line.append(name);
  line.append(" mac");
  return line;
}

bool sockWriteLine(Resolver& resolver, const ReportSettings& server, std::string_view line) {
  std::string error;
  if (connectAndWriteLine(resolver, std::string(server.serverHost), server.serverPort, line, server.budget,
                          server.sendLimit, &error)) {
    return true;
  }
  logLine("sockWriteLine, " + error);
  return false;
}

bool sendUname(const std::string& uname, Resolver& resolver, const ReportSettings& server) {
  const std::string digest = getMD5Hash(uname);
  // Logged before connecting, so the name is on record even when the server can't be reached.
  logLine("sendUname, uname = " + uname + " / " + digest + "\n");
  return sockWriteLine(resolver, server, reportLine(digest, uname));
}

}  // namespace dorvane
