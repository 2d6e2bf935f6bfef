#include "folders.h"

#include <errno.h>
#include <sys/stat.h>

namespace dorvane {

bool isFolder(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool makeFolders(const std::string& path, mode_t mode) {
  if (isFolder(path)) return true;
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), mode) != 0 && !(errno == EEXIST && isFolder(prefix))) return false;
  }
  return true;
}

}  // namespace dorvane
