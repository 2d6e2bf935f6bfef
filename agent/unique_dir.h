// The one owner of an open folder listing (DIR*): closes it when it goes
// out of scope, a throw included, as UniqueFd does for a descriptor. Move-
// only, so a listing has exactly one owner and is closed exactly once.
#pragma once

#include <dirent.h>

#include <memory>

namespace dorvane {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace dorvane
