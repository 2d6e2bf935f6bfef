// Fixture for the macOS stage's library check. Compiled for macOS 12 with
// the C++ library's availability markings on, exactly the lines marked
// "unavailable" below must fail: parts of the C++ library that macOS 12's
// own libc++ lacks (floating-point to_chars came with macOS 13.3, std::pmr
// with 14). The others are parts it has (since the macOS version noted), so
// a check that rejects them has the markings or the deployment target wrong.
#include <atomic>
#include <charconv>
#include <filesystem>
#include <memory_resource>
#include <optional>
#include <shared_mutex>
#include <string>

namespace {

char buffer[64];
char* const end = buffer + sizeof buffer;

}  // namespace

auto shortest = std::to_chars(buffer, end, 1.5);  // unavailable
auto fixed = std::to_chars(buffer, end, 1.5f, std::chars_format::fixed);  // unavailable
auto precise = std::to_chars(buffer, end, 1.5L, std::chars_format::general, 3);  // unavailable
auto integer = std::to_chars(buffer, end, 42);  // every version
bool exists = std::filesystem::exists("/tmp");  // 10.15
std::shared_mutex lock;  // 10.12
int valueOf(std::optional<int> value) { return value.value(); }  // 10.13
void waitFor(std::atomic<int>& flag) { flag.wait(0); }  // 11.0
std::string name = "dorvane";  // every version, though <string> declares pmr's allocator
std::pmr::monotonic_buffer_resource arena;  // unavailable
std::pmr::polymorphic_allocator<int> allocator;  // unavailable
