// The reductions keep their partials: dbuff_sum gives the float of the documented order
// (partial i sums elements i, i + P, ... in order; partials added in index order) and
// dbuff_minmax the extremes of the documented comparisons, bit for bit, for sizes from 1
// to above 2^24 and several emulated multiprocessor counts; known answers from before the
// loads were unrolled; the public kernels on grids of their caller's choosing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "device_test_util.hpp"
#include <qelcuda/qelcuarray_dops.hpp>
#include "rounding_sensitive.hpp"

namespace {

using device_test::bits_of;
using device_test::buffer;
using device_test::for_each_sm_count;
using qelcuda_test::rounding_sensitive;

// The same values with NaNs and signed zeros sprinkled in: the minimum and maximum then
// depend on which elements each partial sees first and on the order of the comparisons.
std::vector<float> with_nans_and_zeros(int n) {
  std::vector<float> v = rounding_sensitive(n);
  for (int i = 3; i < n; i += 7919) v[static_cast<std::size_t>(i)] = NAN;
  for (int i = 5; i < n; i += 13) v[static_cast<std::size_t>(i)] = (i / 13) % 2 ? 0.0f : -0.0f;
  return v;
}

std::vector<float> model_partial_sums(const std::vector<float>& v, int p) {
  std::vector<float> out(static_cast<std::size_t>(p), 0.0f);
  for (int i = 0; i < p; ++i) {
    float s = 0.0f;
    for (std::size_t j = static_cast<std::size_t>(i); j < v.size(); j += static_cast<std::size_t>(p)) s = s + v[j];
    out[static_cast<std::size_t>(i)] = s;
  }
  return out;
}

float model_sum(const std::vector<float>& v) {
  const int n = static_cast<int>(v.size());
  float total = 0.0f;
  for (float p : model_partial_sums(v, qelcuda::detail::sum_partials(n))) total = total + p;
  return total;
}

void model_minmax(const std::vector<float>& v, float* lo, float* hi) {
  const int n = static_cast<int>(v.size());
  const int p = qelcuda::detail::minmax_partials(n);
  for (int i = 0; i < p; ++i) {
    float h = v[static_cast<std::size_t>(i)];
    float l = h;
    for (std::size_t j = static_cast<std::size_t>(i + p); j < v.size(); j += static_cast<std::size_t>(p)) {
      if (v[j] > h) h = v[j];
      if (v[j] < l) l = v[j];
    }
    if (i == 0 || h > *hi) *hi = h;
    if (i == 0 || l < *lo) *lo = l;
  }
}

const std::vector<int> kSizes = {1,    2,    25,    26,     100,    101,     1000,
                                 4097, 5121, 81920, 131071, 1000003, 4194304, 16777219};

TEST(ReductionLayout, SumAndExtremesMatchTheModel) {
  for (int n : kSizes) {
    SCOPED_TRACE(n);
    const std::vector<float> values = rounding_sensitive(n);
    const std::vector<float> v = with_nans_and_zeros(n);
    const float want_sum = model_sum(values);
    float want_lo = 0.0f, want_hi = 0.0f;
    model_minmax(v, &want_lo, &want_hi);
    buffer<float> plain(values);
    buffer<float> marked(v);
    auto check = [&](int) {
      EXPECT_EQ(bits_of(qelcuda::dbuff_sum(plain.get(), n)), bits_of(want_sum));
      float lo = 1.0f, hi = 1.0f;
      qelcuda::dbuff_minmax(marked.get(), n, &lo, &hi);
      EXPECT_EQ(bits_of(lo), bits_of(want_lo));
      EXPECT_EQ(bits_of(hi), bits_of(want_hi));
    };
    if (n <= 1000003) {
      for_each_sm_count(check);
    } else {
#if !defined(QELCUDA_BACKEND_CUDA)
      cpurt::test::set_multiprocessor_count(132);
#endif
      check(0);  // the largest sizes once, as the tests also run under the sanitizers
    }
  }
}

// Sizes around every edge of the minmax grids: where the number of partials P = 25 b
// changes (n = 25 b^2) and where the chunks of the partials do (multiples of 64 P, the
// shortest chunk), on either side.
std::vector<int> minmax_edge_sizes() {
  std::vector<int> sizes = {1, 2, 3, 24, 25, 26, 27, 49, 50, 51, 99, 100, 101};
  for (int b : {2, 3, 7, 40, 120}) {
    const int p = 25 * b;
    for (int n : {25 * b * b - 1, 25 * b * b, 25 * b * b + 1, 64 * p - 1, 64 * p, 64 * p + 1,
                  128 * p + 1, 192 * p - 1}) {
      if (n >= 1) sizes.push_back(n);
    }
  }
  return sizes;
}

// Tricky inputs of n elements: where NaNs sit (also at the chunk starts of the current
// device's plan, which the combining step must pass over as the partial does), signed
// zeros in every order, infinities and denormals.
std::vector<std::pair<std::string, std::vector<float>>> tricky_inputs(int n) {
  const qelcuda::detail::chunk_plan plan =
      qelcuda::detail::minmax_plan(n, qelcuda::detail::current_device_shape());
  const std::size_t un = static_cast<std::size_t>(n);
  std::vector<std::pair<std::string, std::vector<float>>> rows;
  rows.push_back({"all NaN", std::vector<float>(un, NAN)});
  std::vector<float> v = rounding_sensitive(n);
  {
    std::vector<float> w = v;
    w[0] = NAN;
    rows.push_back({"NaN first", w});
  }
  {
    std::vector<float> w = v;
    w[un - 1] = NAN;
    rows.push_back({"NaN last", w});
  }
  {
    // NaN at the start of every chunk of every partial, and at partial starts i < P.
    std::vector<float> w = v;
    for (long long c = 0; c < plan.chunks; ++c) {
      for (long long t = 1; t < plan.streams; t += 3) {
        const long long e = t + c * plan.chunk_draws * plan.streams;
        if (e < n) w[static_cast<std::size_t>(e)] = NAN;
        if (e + plan.streams < n && c % 2 == 1) w[static_cast<std::size_t>(e + plan.streams)] = NAN;
      }
    }
    rows.push_back({"NaN at chunk starts", w});
  }
  {
    // The extremes right behind a NaN that starts a later chunk of a partial.
    std::vector<float> w = v;
    for (long long c = 1; c < plan.chunks; ++c) {
      const long long e = (plan.streams > 1 ? 1 : 0) + c * plan.chunk_draws * plan.streams;
      if (e + 2 * plan.streams < n) {
        w[static_cast<std::size_t>(e)] = NAN;
        w[static_cast<std::size_t>(e + plan.streams)] = 1e30f * static_cast<float>(c);
        w[static_cast<std::size_t>(e + 2 * plan.streams)] = -1e30f * static_cast<float>(c);
      }
    }
    rows.push_back({"extremes behind a NaN at a chunk start", w});
  }
  {
    std::vector<float> w(un);
    for (std::size_t i = 0; i < un; ++i) w[i] = (i / 3) % 2 ? 0.0f : -0.0f;
    rows.push_back({"zeros -0 first", w});
    for (std::size_t i = 0; i < un; ++i) w[i] = (i / 5) % 2 ? -0.0f : 0.0f;
    rows.push_back({"zeros +0 first", w});
    for (std::size_t i = 0; i < un; ++i) w[i] = i % 7 == 3 ? -0.0f : 0.0f;
    rows.push_back({"zeros, -0 scattered", w});
    for (std::size_t i = 0; i < un; ++i) w[i] = i % 11 == 10 ? 0.0f : -0.0f;
    rows.push_back({"zeros, +0 scattered", w});
  }
  {
    std::vector<float> w(un);
    for (std::size_t i = 0; i < un; ++i) w[i] = i % 2 ? -INFINITY : INFINITY;
    if (un > 4) w[un / 2] = NAN;
    rows.push_back({"infinities", w});
  }
  {
    std::vector<float> w(un);
    for (std::size_t i = 0; i < un; ++i) {
      w[i] = std::ldexp(static_cast<float>(static_cast<int>(i % 97) - 48), -149);
    }
    rows.push_back({"denormals and zeros", w});
  }
  rows.push_back({"NaNs and signed zeros in data", with_nans_and_zeros(n)});
  return rows;
}

// dbuff_minmax gives today's results (the model of the documented partials) on grids sized
// to every emulated device, for tricky inputs at sizes around every grid edge.
TEST(ReductionLayout, MinmaxTrickyInputsAtEveryGridEdge) {
  for (int n : minmax_edge_sizes()) {
    SCOPED_TRACE(n);
    for_each_sm_count([&](int) {
      for (const auto& row : tricky_inputs(n)) {
        SCOPED_TRACE(row.first);
        float want_lo = 0.0f, want_hi = 0.0f;
        model_minmax(row.second, &want_lo, &want_hi);
        buffer<float> d(row.second);
        float lo = 1.0f, hi = 1.0f;
        qelcuda::dbuff_minmax(static_cast<const float*>(d.get()), n, &lo, &hi);
        ASSERT_EQ(bits_of(lo), bits_of(want_lo));
        ASSERT_EQ(bits_of(hi), bits_of(want_hi));
      }
    });
  }
}

// The plan cuts every partial into chunks of at least 64 elements, none of them empty for
// the longest partial, and fills the device when the partials alone would not.
TEST(ReductionLayout, MinmaxPlanFillsTheDevice) {
  for (int sms : {1, 30, 108, 132}) {
    const qelcuda::detail::device_shape shape{sms, 2048, 1024};
    for (int n : {26, 1000, 1 << 20, 1 << 22, 1 << 24}) {
      SCOPED_TRACE(std::to_string(sms) + " SMs, n " + std::to_string(n));
      const qelcuda::detail::chunk_plan p = qelcuda::detail::minmax_plan(n, shape);
      EXPECT_EQ(p.streams, qelcuda::detail::minmax_partials(n));
      const long long draws = (n + p.streams - 1) / p.streams;
      EXPECT_GE(p.chunks * p.chunk_draws, draws);
      EXPECT_LT((p.chunks - 1) * p.chunk_draws, draws);
      if (p.chunks > 1) {
        EXPECT_GE(p.chunk_draws, 64);
      }
      const long long threads = p.streams * p.chunks;
      if (draws >= 128 && p.streams < static_cast<long long>(sms) * 2048) {
        EXPECT_GT(p.chunks, 1);
      }
      EXPECT_LE(threads, static_cast<long long>(sms) * 2048 + p.streams);
    }
  }
}

// dbuff_sum and dbuff_minmax of rounding_sensitive(n) before the loads were unrolled.
TEST(ReductionLayout, KnownAnswers) {
  struct row {
    int n;
    std::uint32_t sum, lo, hi;
  };
  const row rows[] = {
      {1, 0x4ae62740, 0x4ae62740, 0x4ae62740},       {2, 0x4db623dd, 0x4ae62740, 0x4db28b40},
      {101, 0x511131c8, 0xd23939e0, 0x52d51310},     {1000, 0x53797679, 0xd2d4dcb0, 0x52f410f0},
      {4097, 0xd38af1b0, 0xd2f2aa10, 0x52f410f0},    {131071, 0xd5c862c0, 0xd2f41fd0, 0x52f410f0},
      {1000003, 0xd5aa174b, 0xd2f422e0, 0x52f418c0}, {4194304, 0xd70d80c9, 0xd2f423d0, 0x52f422f0},
      {16777219, 0xd81a4f3c, 0xd2f423d0, 0x52f423d0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.n);
    buffer<float> d(rounding_sensitive(r.n));
    EXPECT_EQ(bits_of(qelcuda::dbuff_sum(d.get(), r.n)), r.sum);
    float lo = 0.0f, hi = 0.0f;
    qelcuda::dbuff_minmax(d.get(), r.n, &lo, &hi);
    EXPECT_EQ(bits_of(lo), r.lo);
    EXPECT_EQ(bits_of(hi), r.hi);
  }
}

// The public kernels: one partial per thread of whatever grid they are launched on.
TEST(ReductionLayout, PublicKernelsOnTheCallersGrid) {
  struct grid {
    int n, blocks, threads;
  };
  for (const grid& g : {grid{1000, 7, 13}, grid{100000, 3, 64}, grid{50, 4, 32}}) {
    SCOPED_TRACE(std::to_string(g.n) + " on " + std::to_string(g.blocks) + " x " +
                 std::to_string(g.threads));
    const int p = g.blocks * g.threads;
    const std::vector<float> v = with_nans_and_zeros(g.n);
    buffer<float> d(v);
    buffer<float> sums(static_cast<std::size_t>(p));
    qelcuda::launch_kernel(g.blocks, g.threads, qelcuda::dbuff_sum_kf<float>,
                           static_cast<const float*>(d.get()), g.n, sums.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> want = model_partial_sums(v, p);
    const std::vector<float> got = sums.read();
    for (int i = 0; i < p; ++i) {
      // NaN partials compare by their bits too.
      EXPECT_EQ(bits_of(got[static_cast<std::size_t>(i)]), bits_of(want[static_cast<std::size_t>(i)])) << i;
    }

    const int owned = p < g.n ? p : g.n;
    std::vector<float> fill(static_cast<std::size_t>(p), 7.0f);
    buffer<float> maxima(fill), minima(fill);
    qelcuda::launch_kernel(g.blocks, g.threads, qelcuda::dbuff_minmax_kf<float>,
                           static_cast<const float*>(d.get()), g.n, maxima.get(), minima.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> hi = maxima.read(), lo = minima.read();
    for (int i = 0; i < p; ++i) {
      float h = 7.0f, l = 7.0f;
      if (i < owned) {
        h = l = v[static_cast<std::size_t>(i)];
        for (int j = i + p; j < g.n; j += p) {
          if (v[static_cast<std::size_t>(j)] > h) h = v[static_cast<std::size_t>(j)];
          if (v[static_cast<std::size_t>(j)] < l) l = v[static_cast<std::size_t>(j)];
        }
      }
      EXPECT_EQ(bits_of(hi[static_cast<std::size_t>(i)]), bits_of(h)) << i;
      EXPECT_EQ(bits_of(lo[static_cast<std::size_t>(i)]), bits_of(l)) << i;
    }
  }
}

}  // namespace
