// Helpers of the cpurt tests: an owning device buffer with whole-buffer copies in and out,
// whether the build runs under AddressSanitizer, and a fixture run once per layout of the
// guard.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <vector>

#include "device_buffer.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace cpurt_test {

using qelcuda_test::device_buffer;
using qelcuda_test::kAsan;

// Both forms of the guard (protection keys, page protection), each with the gaps around
// blocks as guard regions (a whole mapping opens and closes as one range) and as PROT_NONE
// pages (never opened).
struct guard_layout {
  cpurt::test::guard mode;
  bool regions;
  const char* name;
};

inline void PrintTo(const guard_layout& g, std::ostream* os) { *os << g.name; }

inline const guard_layout kGuardLayouts[] = {
    {cpurt::test::guard::keys, true, "keys_regions"},
    {cpurt::test::guard::keys, false, "keys_prot_none"},
    {cpurt::test::guard::pages, true, "pages_regions"},
    {cpurt::test::guard::pages, false, "pages_prot_none"}};

// A test run in each guard layout the machine offers (the others skip, saying why).
class guard_layout_test : public ::testing::TestWithParam<guard_layout> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (GetParam().mode == cpurt::test::guard::keys && !cpurt::test::guard_keys_available()) {
      GTEST_SKIP() << "this machine has no memory protection keys; the page guard is in use";
    }
    if (GetParam().regions && !cpurt::test::guard_regions_available()) {
      GTEST_SKIP() << "this kernel has no guard regions; the gaps are PROT_NONE pages";
    }
    ASSERT_TRUE(cpurt::test::set_guard_mode(GetParam().mode));
    cpurt::test::use_guard_regions(GetParam().regions);
  }
  void TearDown() override { cpurt::test::reset(); }
};

}  // namespace cpurt_test
