#include "folders.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace dorvane {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Links followed in one walk, the first included, before it is given up on
// as a loop: as many as Linux follows in one path (macOS follows 32).
constexpr int kMostLinksFollowed = 40;

bool ownedByThisUserOrRoot(const struct stat& status) {
  return status.st_uid == 0 || status.st_uid == ::geteuid();
}

// Nobody but this user or root can add, remove or rename a name in the
// folder `folderFd` opens. A sticky folder that anyone can write does not
// qualify: there the other user owns what they put in it.
bool onlyThisUserOrRootCanChange(int folderFd) {
  struct stat folder;
  return ::fstat(folderFd, &folder) == 0 && S_ISDIR(folder.st_mode) && ownedByThisUserOrRoot(folder) &&
         (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// What the symbolic link `name` in the folder `folderFd` leads to, read
// whole; nothing when it cannot be read or leads nowhere.
std::optional<std::string> linkTarget(int folderFd, const std::string& name) {
  for (size_t size = 256; size <= 65536; size *= 2) {
    std::string target(size, '\0');
    const ssize_t length = ::readlinkat(folderFd, name.c_str(), target.data(), target.size());
    if (length <= 0) return std::nullopt;
    if (static_cast<size_t>(length) < size) {
      target.resize(static_cast<size_t>(length));
      return target;
    }
  }
  return std::nullopt;
}

// Puts the names of `path` on `pending` (whose back is walked next), so
// that they are walked first to last.
void pushNames(const std::string& path, std::vector<std::string>& pending) {
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) pending.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    end = slash;
  }
}

// The folder that the symbolic link `name` in the folder `folderFd` leads
// to, walked one name at a time through descriptors, with no link followed
// by the system. Every name is looked up in a folder that nobody but this
// user or root can change, and every link met belongs to one of them: a
// path anyone else could have had a hand in is not followed. An invalid
// descriptor when the walk meets anything else, a missing name or a name
// that is no folder, or more than kMostLinksFollowed links.
UniqueFd followLink(int folderFd, const std::string& name) {
  UniqueFd current(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
  std::vector<std::string> pending = {name};
  int linksFollowed = 0;
  while (current && !pending.empty()) {
    const std::string next = std::move(pending.back());
    pending.pop_back();
    if (next == ".") continue;
    if (!onlyThisUserOrRootCanChange(current.get())) return {};
    // O_NOFOLLOW: a link fails here, whatever it leads to, and is judged
    // below.
    UniqueFd opened(::openat(current.get(), next.c_str(), kFolderFlags | O_NOFOLLOW));
    if (opened) {
      current = std::move(opened);
      continue;
    }
    struct stat link;
    if (::fstatat(current.get(), next.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
        !ownedByThisUserOrRoot(link) || ++linksFollowed > kMostLinksFollowed) {
      return {};
    }
    const std::optional<std::string> target = linkTarget(current.get(), next);
    if (!target) return {};
    pushNames(*target, pending);
    if ((*target)[0] == '/') current.reset(::open("/", kFolderFlags));
  }
  return current;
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

UniqueFd openFolderIn(const std::string& base, const std::string& name, mode_t mode) {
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
    // (out of descriptors): only a path that only this user or root could
    // have laid is followed. Whoever could change it now could have laid
    // it in the first place.
    return followLink(baseFd.get(), name);
  }
  return {};
}

}  // namespace dorvane
