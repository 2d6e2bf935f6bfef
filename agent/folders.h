// Folders on disk.
#pragma once

#include <sys/types.h>

#include <string>

#include "unique_fd.h"

namespace dorvane {

// True when `path` names a folder (symbolic links followed).
bool isFolder(const std::string& path);

// Creates `path` and every missing folder above it with `mode`, from the
// top down, like "mkdir -p". True when `path` is a folder afterwards.
bool makeFolders(const std::string& path, mode_t mode);

// A descriptor of the folder `name` in the folder `base`, for the *at calls
// (openat, renameat, unlinkat, fstatat): whatever is put at either name
// afterwards, the descriptor keeps to the folder it opened. A missing
// `name` is made with `mode`, and so is a missing `base` with every missing
// folder above it (as makeFolders). `base` is taken as it stands, links in
// it followed: the caller worked it out.
//
// A symbolic link at `name` is followed only where nobody but this
// process's effective user or root could have put it: the link and `base`
// both owned by that user or by root, and `base` writable by its owner
// alone (no write bit for group or others, sticky or not; permission bits
// only, access control lists are not read). An admin who points `name` at
// a larger disk from a base folder only root can write keeps that working;
// a link anyone else could have made counts as a folder that cannot be
// made. So does anything at `name` that is not a folder.
//
// An invalid descriptor when the folder cannot be had, for any reason.
UniqueFd openFolderIn(const std::string& base, const std::string& name, mode_t mode);

// True when a symbolic link at `name` in the folder `baseFd` may be
// followed, by the rule above.
bool mayFollowLinkIn(int baseFd, const std::string& name);

}  // namespace dorvane
