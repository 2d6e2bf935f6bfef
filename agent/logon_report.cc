#include "logon_report.h"

#include <chrono>

#include "build_config.h"
#include "logger.h"
#include "md5.h"
#include "tcp_client.h"

namespace dorvane {

std::string getMD5Hash(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (uint8_t byte : md5(text)) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

std::string reportLine(std::string_view digest, std::string_view name) {
  std::string line = "/DRV ";
  line.append(digest);
  line.push_back(' ');
  line.append(name);
  line.append(" mac");
  return line;
}

bool sockWriteLine(Resolver& resolver, const std::string& host, int port, std::string_view line,
                   int timeoutSeconds) {
  try {
    std::string error;
    if (connectAndWriteLine(resolver, host, port, line, std::chrono::seconds(timeoutSeconds),
                            error)) {
      return true;
    }
    logLine("sockWriteLine, " + error);
  } catch (...) {
    // Only memory can run out here; the cycle counts as undelivered.
  }
  return false;
}

bool sockWriteLine(const std::string& host, int port, std::string_view line, int timeoutSeconds) {
  return sockWriteLine(Resolver::system(), host, port, line, timeoutSeconds);
}

bool sendUname(const std::string& uname, const LineDelivery& deliver) {
  try {
    const std::string digest = getMD5Hash(uname);
    logLine("sendUname, uname = " + uname + " / " + digest + "\n");
    return deliver(build::kServerHost, kServerPort, reportLine(digest, uname),
                   kReportTimeoutSeconds);
  } catch (...) {
    return false;
  }
}

bool sendUname(const std::string& uname) {
  return sendUname(
      uname, [](const std::string& host, int port, std::string_view line, int timeoutSeconds) {
        return sockWriteLine(host, port, line, timeoutSeconds);
      });
}

}  // namespace dorvane
