#pragma once
#include <optional>
#include <string>
#include <vector>
namespace dorvane {
struct CommandLine {
  bool debug = false;
  int versionBanners = 0;
};
struct ParseResult {
  std::optional<int> exitStatus;
  std::string errorOutput;
  CommandLine commandLine;
};
ParseResult parseCommandLine(const std::vector<std::string>& argv);
}  // namespace dorvane
