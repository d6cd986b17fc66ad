// Table checks for the vector and matrix tests: every row's input goes through one functor
// on the host and inside a kernel (device_apply.hpp); both results are compared with the
// row's known answer, and the device result with the host's, element by element.
//
// Kernels of these tests run the host's own code on cpurt, and on a GPU the test target is
// compiled without fused multiply-adds, so every rounding is the host's: device results must
// equal host results bit for bit (two NaNs count as equal, their payloads are not promised).
// The one exception is the single-precision sine and cosine of a GPU, which may differ in
// the last bit; tables that use them pass device_exact = kDeviceSharesHostMath.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <type_traits>
#include <vector>

#include "device_apply.hpp"

namespace vec_test {

#if defined(QELCUDA_BACKEND_CUDA)
constexpr bool kDeviceSharesHostMath = false;
#else
constexpr bool kDeviceSharesHostMath = true;
#endif

// How a result element is compared with the known answer:
//   bits   the same bit pattern (so -0.0 differs from +0.0); a NaN answer accepts any NaN
//   value  equal as numbers (-0.0 == +0.0); a NaN answer accepts any NaN
//   near   |got - want| <= tol * max(1, |want|); infinities must match exactly
enum class match { bits, value, near };

template <class In, class Out>
struct row {
  const char* name;
  In in;
  Out want;
  match how;
};

// The elements of a value made only of S (vectors, matrices, structs of them).
template <class S, class T>
std::vector<S> elements_of(const T& t) {
  static_assert(sizeof(T) % sizeof(S) == 0, "the value must consist of S elements only");
  std::vector<S> e(sizeof(T) / sizeof(S));
  std::memcpy(e.data(), &t, sizeof(T));
  return e;
}

template <class S>
bool is_nan(S v) {
  if constexpr (std::is_floating_point<S>::value) {
    return std::isnan(v);
  } else {
    (void)v;
    return false;
  }
}

template <class S>
bool same_bits(S a, S b) {
  return std::memcmp(&a, &b, sizeof(S)) == 0;
}

// Same bits, or both NaN.
template <class S>
bool same_value(S a, S b) {
  return same_bits(a, b) || (is_nan(a) && is_nan(b));
}

template <class S>
std::string show(S v) {
  std::ostringstream os;
  if constexpr (std::is_floating_point<S>::value) {
    using U = typename std::conditional<sizeof(S) == 8, std::uint64_t, std::uint32_t>::type;
    U u;
    std::memcpy(&u, &v, sizeof(S));
    os << std::setprecision(std::is_same<S, double>::value ? 17 : 9) << v << " (0x" << std::hex << u
       << ")";
  } else {
    os << v;
  }
  return os.str();
}

template <class S>
bool agrees(S got, S want, match how, double tol) {
  if (is_nan(want)) return is_nan(got);
  switch (how) {
    case match::bits:
      return same_bits(got, want);
    case match::value:
      return got == want;
    case match::near:
      if constexpr (std::is_floating_point<S>::value) {
        if (std::isinf(want) || std::isinf(got)) return got == want;
        const double scale = std::fabs(static_cast<double>(want)) > 1 ? std::fabs(double(want)) : 1;
        return std::fabs(static_cast<double>(got) - static_cast<double>(want)) <= tol * scale;
      } else {
        return got == want;
      }
  }
  return false;
}

template <class S, class Out>
::testing::AssertionResult matches(const char* side, const Out& got, const Out& want, match how,
                                   double tol) {
  const std::vector<S> g = elements_of<S>(got), w = elements_of<S>(want);
  for (std::size_t k = 0; k < g.size(); ++k) {
    if (!agrees(g[k], w[k], how, tol)) {
      return ::testing::AssertionFailure()
             << side << " element " << k << ": got " << show(g[k]) << ", want " << show(w[k]);
    }
  }
  return ::testing::AssertionSuccess();
}

template <class S, class Out>
::testing::AssertionResult device_equals_host(const Out& dev, const Out& host) {
  const std::vector<S> d = elements_of<S>(dev), h = elements_of<S>(host);
  for (std::size_t k = 0; k < d.size(); ++k) {
    if (!same_value(d[k], h[k])) {
      return ::testing::AssertionFailure()
             << "device element " << k << " is " << show(d[k]) << ", host gave " << show(h[k]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Runs F over the rows on the host and on the device and checks both against the answers.
// tol is the tolerance of near rows; device_exact asks for the host's bits on the device,
// otherwise the device result only has to be within max(tol, 1e-6) of the answer.
template <class S, class In, class Out, class F>
void check_table(const std::vector<row<In, Out>>& rows, F f, double tol = 0.0,
                 bool device_exact = true) {
  std::vector<In> in;
  for (const auto& r : rows) in.push_back(r.in);
  const std::vector<Out> host = qelcuda_test::apply_on_host<Out>(in, f);
  const std::vector<Out> dev = qelcuda_test::apply_on_device<Out>(in, f);
  ASSERT_EQ(dev.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(matches<S>("host", host[i], rows[i].want, rows[i].how, tol));
    if (device_exact) {
      EXPECT_TRUE(device_equals_host<S>(dev[i], host[i]));
      EXPECT_TRUE(matches<S>("device", dev[i], rows[i].want, rows[i].how, tol));
    } else {
      const match loose = rows[i].how == match::bits ? match::near : rows[i].how;
      EXPECT_TRUE(matches<S>("device", dev[i], rows[i].want, loose, tol > 1e-6 ? tol : 1e-6));
    }
  }
}

}  // namespace vec_test
