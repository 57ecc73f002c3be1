/*
 * Fixes at compile time what the executable reports about itself: version and commit from macros
 * the build may define, the platform from macros the compiler predefines.
 */
#include "cmd/version.h"

#ifndef VASTOLIN_VERSION
#define VASTOLIN_VERSION "dev"
#endif
#ifndef VASTOLIN_COMMIT
#define VASTOLIN_COMMIT "unknown"
#endif

#if defined(_WIN32)
#define VASTOLIN_OS "windows"
#elif defined(__APPLE__)
#define VASTOLIN_OS "darwin"
#elif defined(__linux__)
#define VASTOLIN_OS "linux"
#else
#define VASTOLIN_OS "unknown"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define VASTOLIN_ARCH "amd64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define VASTOLIN_ARCH "arm64"
#elif defined(__i386__) || defined(_M_IX86)
#define VASTOLIN_ARCH "386"
#else
#define VASTOLIN_ARCH "unknown"
#endif

namespace vastolin::cmd {

std::string_view BuildVersion() { return VASTOLIN_VERSION; }
std::string_view BuildCommit() { return VASTOLIN_COMMIT; }
// Adjacent literals are joined by the compiler, "linux" "/" "amd64" becoming "linux/amd64", so
// both macros must expand to string literals.
std::string_view BuildPlatform() { return VASTOLIN_OS "/" VASTOLIN_ARCH; }

}  // namespace vastolin::cmd
