// The one way errors from the system become text.
#pragma once

#include <string>

namespace dorvane {

// The platform's description of the errno value `error` ("Connection
// refused"). Thread-safe (strerror_r, never strerror); "unknown error" when
// the platform has no text for it.
std::string errnoText(int error);

}  // namespace dorvane
