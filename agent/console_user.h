// Finds the user logged in at the console, from the login history.
#pragma once

#include <string>
#include <string_view>

#include "env.h"
#include "settings.h"

namespace dorvane {

// Picks the console user out of the pipeline's output: the first field of
// the first line that has one and whose first field is not exactly "root".
// Lines split at line feeds; fields at runs of Unicode white space. Bytes
// that are not valid UTF-8 count as part of a field. The name comes back
// byte for byte as it stood. Returns empty text when no line qualifies.
std::string pickConsoleUser(std::string_view output);

// Runs `probe.shell -c probe.pipeline` through `env` and picks the user
// from its output when it exits with 0. Empty text when nobody is found or
// the pipeline fails in any way. Logs nothing.
std::string getLastUser(Env& env, const ProbeSettings& probe);

}  // namespace dorvane
