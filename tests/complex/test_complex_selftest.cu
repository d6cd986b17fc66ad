// The printed self-tests of the two complex modules, compared line by line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <qelcuda/qelcu_comp128.hpp>
#include <qelcuda/qelcu_comp64.hpp>
#include "test_support.hpp"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

const std::vector<std::string> kResultLines = {
    "a=1.0000 + 1.0000i",         "b=1.0000 + -1.0000i",        "c=a+b: c=2.0000 + 0.0000i",
    "c=a-b: c=0.0000 + 2.0000i",  "c=a*b: c=2.0000 + 0.0000i",  "c=a/b: c=0.0000 + 1.0000i",
    "abs(a)=1.4142",              "arg(a)=0.2500 pi",
};

std::vector<std::string> with_sizes(std::vector<std::string> sizes) {
  sizes.insert(sizes.end(), kResultLines.begin(), kResultLines.end());
  return sizes;
}

TEST(ComplexSelftest, Comp128PrintsItsLines) {
  const std::string out = qelcuda_test::capture_stdout(qelcuda::cmp::test_cucomp128_1);
  EXPECT_EQ(lines_of(out),
            with_sizes({"sizeof float=32", "sizeof double=64", "sizeof complex=128",
                        "sizeof cucomp128=128"}));
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find("-0.0000"), std::string::npos) << out;
}

TEST(ComplexSelftest, Comp64PrintsItsLines) {
  const std::string out = qelcuda_test::capture_stdout(qelcuda::cmp::test_cucomp64_1);
  EXPECT_EQ(lines_of(out),
            with_sizes({"sizeof float=32", "sizeof double=64", "sizeof complex64=64"}));
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find("-0.0000"), std::string::npos) << out;
}

TEST(ComplexSelftest, BothPrintTheSameResultsAfterTheSizes) {
  const auto wide = lines_of(qelcuda_test::capture_stdout(qelcuda::cmp::test_cucomp128_1));
  const auto narrow = lines_of(qelcuda_test::capture_stdout(qelcuda::cmp::test_cucomp64_1));
  ASSERT_EQ(wide.size(), 12u);
  ASSERT_EQ(narrow.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(wide.begin() + 4, wide.end()),
            std::vector<std::string>(narrow.begin() + 3, narrow.end()));
}

}  // namespace
