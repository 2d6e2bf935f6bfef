// Lexical path operations, in the manner of the shell's own view of paths:
// nothing here looks at the file system or resolves symbolic links.
#pragma once

#include <string>
#include <string_view>

namespace dorvane {

// The shortest lexically equal path: repeated slashes folded, "." parts
// dropped, "name/.." pairs removed, ".." right after the root dropped.
// The empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Everything before the last slash, cleaned; "." when there is no slash.
std::string dirName(std::string_view path);

// Everything after the last slash; all of `path` when there is none.
std::string_view baseName(std::string_view path);

bool isAbsolutePath(std::string_view path);

// `path` cleaned when absolute, otherwise joined to `workingDirectory` (an
// absolute path) and cleaned.
std::string absolutePath(std::string_view path, std::string_view workingDirectory);

// `directory` + "/" + `name`, without doubling the slash after the root.
std::string joinPath(std::string_view directory, std::string_view name);

}  // namespace dorvane
