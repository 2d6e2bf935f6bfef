// Finds the user logged in at the console, from the login history.
#pragma once

#include <string>
#include <string_view>

#include "env.h"
#include "settings.h"

namespace dorvane {

// The names the pipeline's output offers are, in order, the first field of
// each line that has one and whose first field is not exactly "root".
// Lines split at line feeds; fields at runs of Unicode white space. Bytes
// that are not valid UTF-8 count as part of a field; a name comes back byte
// for byte as it stood.

// The first name `output` offers, or empty text when there is none.
std::string pickConsoleUser(std::string_view output);

// Runs `probe.shell -c probe.pipeline` through `env` and, when it exits
// with 0, reports the first name its output offers (pickConsoleUser), with
// one exception for fast user switching: when the output offers two or more
// different names, the owner of `probe.consoleDevice` (macOS gives it to the
// user at the screen) is reported if it is one of them. The owner is looked
// up only in that case; when the look-up fails, or the owner (root at the
// login window, say) is not among the names, the first name stands. Empty
// text when nobody is found or the pipeline fails in any way. Logs nothing.
std::string getLastUser(Env& env, const ProbeSettings& probe);

}  // namespace dorvane
