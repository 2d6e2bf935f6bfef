#include "folders.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvane {
namespace {

bool ownedByThisUserOrRoot(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == ::geteuid();
}

}  // namespace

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

bool mayFollowLinkIn(int baseFd, const std::string& name) {
  struct stat link;
  struct stat base;
  return ::fstatat(baseFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
         ownedByThisUserOrRoot(link) && ::fstat(baseFd, &base) == 0 && S_ISDIR(base.st_mode) &&
         ownedByThisUserOrRoot(base) && (base.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

UniqueFd openFolderIn(const std::string& base, const std::string& name, mode_t mode) {
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd baseFd(::open(base.c_str(), kFolderFlags));
  if (!baseFd && errno == ENOENT && makeFolders(base, mode)) baseFd.reset(::open(base.c_str(), kFolderFlags));
  if (!baseFd) return {};
  // Twice at most: once more after making the folder, or after another
  // process made something at the name first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW: a link at the name fails here, whatever it leads to, and
    // is judged below; what is opened is a folder, and stays the one used.
    UniqueFd folder(::openat(baseFd.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (folder) return folder;
    if (errno == ENOENT) {
      if (::mkdirat(baseFd.get(), name.c_str(), mode) != 0 && errno != EEXIST) return {};
      continue;
    }
    // A link, or a file or anything else at the name, or a passing failure
    // (out of descriptors): only a link that only this user or root could
    // have made is followed. Whoever could replace it now could have made
    // it in the first place.
    if (!mayFollowLinkIn(baseFd.get(), name)) return {};
    return UniqueFd(::openat(baseFd.get(), name.c_str(), kFolderFlags));
  }
  return {};
}

}  // namespace dorvane
