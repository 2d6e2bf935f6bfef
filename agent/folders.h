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
// process's effective user or root could have laid the path it leads
// along. It is walked one name at a time, no link followed by the system:
// every link met (the one at `name` included) must belong to that user or
// to root, and every folder a name is looked up in (`base` included) must
// belong to one of them and be writable by its owner alone (no write bit
// for group or others, sticky or not; permission bits only, access control
// lists are not read). A link that names its target from the root is
// walked from "/", which is judged like any other folder. An admin who
// points `name` at a larger disk, through links and folders only root can
// write, keeps that working; a path anyone else could have had a hand in
// counts as a folder that cannot be made. So does anything at `name` or on
// the way that is not a folder or a link, a missing name (nothing is made
// where a link leads), and more than 40 links in one walk (a loop).
//
// An invalid descriptor when the folder cannot be had, for any reason.
UniqueFd openFolderIn(const std::string& base, const std::string& name, mode_t mode);

}  // namespace dorvane
