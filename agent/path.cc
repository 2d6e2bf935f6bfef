#include "path.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace dorvane {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) cleaned.push_back('/');
    cleaned.append(parts[i]);
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

std::optional<std::string> absolutePath(std::string_view path, const WorkingDirectoryFn& workingDirectory,
                                        std::string* error) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::optional<std::string> cwd = workingDirectory(error);
  if (!cwd) return std::nullopt;
  return cleanPath(joinPath(*cwd, path));
}

std::optional<std::string> currentWorkingDirectory(std::string* error) {
  std::vector<char> buffer(1024);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE || buffer.size() >= (1u << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  if (error) *error = std::string("getcwd: ") + std::strerror(errno);
  return std::nullopt;
}

}  // namespace dorvane
