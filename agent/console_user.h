// Finds the user logged in at the console, from the login history.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorvane {

inline constexpr char kProbeShell[] = "/bin/bash";
inline constexpr char kProbePipeline[] =
    "/usr/bin/last | /usr/bin/grep console | /usr/bin/grep still | /usr/bin/tail -20";

// Picks the console user out of the pipeline's output: the first field of
// the first line that has one and whose first field is not exactly "root".
// Lines split at line feeds; fields at runs of Unicode white space. Bytes
// that are not valid UTF-8 count as part of a field. The name comes back
// byte for byte as it stood. Returns empty text when no line qualifies.
std::string pickConsoleUser(std::string_view output);

// Runs the pipeline and picks the user from its output. Empty text when
// nobody is found or the pipeline fails in any way. Logs nothing.
std::string getLastUser();

// getLastUser with another command in place of the pipeline: runs `program`
// with `args` and picks the user from its output when it exits with 0.
std::string getLastUserFrom(const std::string& program, const std::vector<std::string>& args);

}  // namespace dorvane
