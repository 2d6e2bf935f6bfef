/*
 * Purely textual path handling built around cleanPath, which splits a path into parts, resolves
 * them on a stack and joins what remains. dirName and absolutePath pass their results through it,
 * whereas joinPath and baseName leave dots and repeated slashes as they are. baseName returns a
 * view into its argument, so the caller's characters must outlive it.
 */
#include "path.h"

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
      // A ".." is stored only on an empty stack or after another "..", so kept ones always lead:
      // "a/../.." pops "a", then keeps "..".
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
  // Keeping the slash lets "/dorvane" yield "/"; an empty prefix would clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string absolutePath(std::string_view path, std::string_view workingDirectory) {
  if (isAbsolutePath(path)) return cleanPath(path);
  return cleanPath(joinPath(workingDirectory, path));
}

}  // namespace dorvane
