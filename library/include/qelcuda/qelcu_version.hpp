/// @file
/// @brief The library's version as preprocessor macros and compile-time constants.
///
/// The numbers follow semantic versioning: the major number changes with an incompatible
/// change of the interface, the minor number with an addition, the patch number with a fix.
/// The three QELCUDA_VERSION_* numbers below are the only place the version is written: the
/// CMake project reads them when it configures, so the installed CMake package, the
/// pkg-config file and the packages cpack makes carry the same version
/// (find_package(qelcuda 1.0) accepts every 1.x release at or above 1.0). A release changes
/// these three lines and nothing else.
#pragma once

#include <cstdint>

/// Major version number: changes when an interface changes incompatibly.
#define QELCUDA_VERSION_MAJOR 1
/// Minor version number: changes when something is added.
#define QELCUDA_VERSION_MINOR 1
/// Patch version number: changes with a fix that adds nothing.
#define QELCUDA_VERSION_PATCH 0

/// The version as one comparable number, major * 10000 + minor * 100 + patch (10203 for
/// 1.2.3), for tests such as `#if QELCUDA_VERSION >= 10100`.
#define QELCUDA_VERSION \
  (QELCUDA_VERSION_MAJOR * 10000 + QELCUDA_VERSION_MINOR * 100 + QELCUDA_VERSION_PATCH)

/// @cond QELCUDA_INTERNAL
#define QELCUDA_VERSION_TEXT_(x) #x
#define QELCUDA_VERSION_TEXT(x) QELCUDA_VERSION_TEXT_(x)
/// @endcond

namespace qelcuda {

/// Major version number: changes when an interface changes incompatibly.
inline constexpr std::int32_t qelcu_version_major = QELCUDA_VERSION_MAJOR;
/// Minor version number: changes when something is added.
inline constexpr std::int32_t qelcu_version_minor = QELCUDA_VERSION_MINOR;
/// Patch version number: changes with a fix that adds nothing.
inline constexpr std::int32_t qelcu_version_patch = QELCUDA_VERSION_PATCH;
/// The version as text, "major.minor.patch".
inline constexpr const char* qelcu_version_string =
    QELCUDA_VERSION_TEXT(QELCUDA_VERSION_MAJOR) "." QELCUDA_VERSION_TEXT(
        QELCUDA_VERSION_MINOR) "." QELCUDA_VERSION_TEXT(QELCUDA_VERSION_PATCH);
/// The version as one comparable number: major * 10000 + minor * 100 + patch.
inline constexpr std::int32_t qelcu_version = QELCUDA_VERSION;

}  // namespace qelcuda
