// Lexical path operations, in the manner of the shell's own view of paths:
// nothing here looks at the file system or resolves symbolic links.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane {

// The shortest lexically equal path: repeated slashes folded, "." parts
// dropped, "name/.." pairs removed, ".." right after the root dropped.
// The empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Everything before the last slash, cleaned; "." when there is no slash.
std::string dirName(std::string_view path);

// `path` joined to the working directory when relative, then cleaned.
// The working directory is asked for only when `path` is relative.
// On failure returns nothing and puts the platform's error text in `error`.
using WorkingDirectoryFn = std::function<std::optional<std::string>(std::string* error)>;
std::optional<std::string> absolutePath(std::string_view path, const WorkingDirectoryFn& workingDirectory,
                                        std::string* error);

// The process's working directory, or the platform's error text.
std::optional<std::string> currentWorkingDirectory(std::string* error);

// `directory` + "/" + `name`, without doubling the slash after the root.
std::string joinPath(std::string_view directory, std::string_view name);

}  // namespace dorvane
