/// @file
/// @brief The library's version as compile-time constants.
///
/// The numbers follow semantic versioning: the major number changes with an incompatible
/// change of the interface, the minor number with an addition, the patch number with a fix.
/// The installed CMake package carries the same version (find_package(qelcuda 1.0) accepts
/// every 1.x release at or above 1.0). The build refuses to configure when these constants and
/// the version of the CMake project differ, so the two cannot drift apart.
#pragma once

#include <cstdint>

namespace qelcuda {

/// Major version number: changes when an interface changes incompatibly.
inline constexpr std::int32_t qelcu_version_major = 1;
/// Minor version number: changes when something is added.
inline constexpr std::int32_t qelcu_version_minor = 1;
/// Patch version number: changes with a fix that adds nothing.
inline constexpr std::int32_t qelcu_version_patch = 0;
/// The version as text, "major.minor.patch".
inline constexpr const char* qelcu_version_string = "1.1.0";
/// The version as one comparable number: major * 10000 + minor * 100 + patch.
inline constexpr std::int32_t qelcu_version =
    qelcu_version_major * 10000 + qelcu_version_minor * 100 + qelcu_version_patch;

}  // namespace qelcuda
