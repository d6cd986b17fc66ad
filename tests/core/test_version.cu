// The version macros, the constants and the CMake project's version say the same thing.
#include <gtest/gtest.h>

#include <string>

#include <qelcuda/qelcu_version.hpp>

// The macros work in the preprocessor, where a consumer tests them.
#if !defined(QELCUDA_VERSION) || QELCUDA_VERSION < 10000
#error "QELCUDA_VERSION is missing or below 1.0.0"
#endif

namespace {

TEST(Version, OneNumberIsMajorMinorPatch) {
  EXPECT_EQ(QELCUDA_VERSION,
            QELCUDA_VERSION_MAJOR * 10000 + QELCUDA_VERSION_MINOR * 100 + QELCUDA_VERSION_PATCH);
  EXPECT_LT(QELCUDA_VERSION_MINOR, 100);
  EXPECT_LT(QELCUDA_VERSION_PATCH, 100);
}

TEST(Version, ConstantsAreTheMacros) {
  EXPECT_EQ(qelcuda::qelcu_version_major, QELCUDA_VERSION_MAJOR);
  EXPECT_EQ(qelcuda::qelcu_version_minor, QELCUDA_VERSION_MINOR);
  EXPECT_EQ(qelcuda::qelcu_version_patch, QELCUDA_VERSION_PATCH);
  EXPECT_EQ(qelcuda::qelcu_version, QELCUDA_VERSION);
  EXPECT_EQ(std::string(qelcuda::qelcu_version_string),
            std::to_string(QELCUDA_VERSION_MAJOR) + "." + std::to_string(QELCUDA_VERSION_MINOR) +
                "." + std::to_string(QELCUDA_VERSION_PATCH));
}

TEST(Version, IsTheProjectsVersion) {
  EXPECT_EQ(std::string(qelcuda::qelcu_version_string), QELCUDA_TEST_PROJECT_VERSION);
}

}  // namespace
