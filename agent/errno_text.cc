#include "errno_text.h"

#include <string.h>

namespace dorvane {
namespace {

// strerror_r comes in two flavours (XSI returns int, GNU returns char*);
// this overload pair accepts whichever the platform declares.
[[maybe_unused]] const char* textOf(int result, const char* buffer) { return result == 0 ? buffer : "unknown error"; }
[[maybe_unused]] const char* textOf(const char* result, const char*) { return result; }

}  // namespace

std::string errnoText(int error) {
  char buffer[256];
  buffer[0] = '\0';
  return textOf(strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace dorvane
