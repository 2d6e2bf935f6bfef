// Folders on disk.
#pragma once

#include <sys/types.h>

#include <string>

namespace dorvane {

// True when `path` names a folder (symbolic links followed).
bool isFolder(const std::string& path);

// Creates `path` and every missing folder above it with `mode`, from the
// top down, like "mkdir -p". True when `path` is a folder afterwards.
bool makeFolders(const std::string& path, mode_t mode);

}  // namespace dorvane
