// Included first into every source the macOS stage's library check compiles
// (check_library_availability.py), never into a build. Zig 0.11's libc++ (LLVM
// 16) marks what Apple's libc++ of its day lacked; Apple has marked more
// since, and this adds what matters to a macOS 12 target: std::pmr, whose
// code is in the system's libc++ only from macOS 14.
//
// The marking covers every declaration made while it is pushed, so what the
// pmr headers include from the rest of the library comes first, unmarked.
// <mutex> (for the synchronized pool) includes <string>, which includes the
// pmr allocator for its alias std::pmr::string: that part is marked before
// <mutex>, the rest after. The header names are Zig 0.11's libc++'s own.
#include <__assert>
#include <__memory/addressof.h>
#include <__utility/exception_guard.h>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>
#include <version>

#pragma clang attribute push(__attribute__((availability(macos, strict, introduced = 14.0))), apply_to = any(function, record, field, type_alias))
#include <__memory_resource/memory_resource.h>
#include <__memory_resource/polymorphic_allocator.h>
#pragma clang attribute pop

#include <mutex>

#pragma clang attribute push(__attribute__((availability(macos, strict, introduced = 14.0))), apply_to = any(function, record, field, type_alias))
#include <memory_resource>
#pragma clang attribute pop
