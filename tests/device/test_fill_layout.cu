// The chunked device fills give the values of the one-thread-per-stream layout: element e
// is draw floor(e / T) + 1 of stream e mod T, checked against a plain host model for sizes
// from 0 to above 2^24 and several emulated multiprocessor counts, and against fingerprints
// of the buffers the fills gave before their work was split into chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "device_test_util.hpp"
#include <qelcuda/qelcuarray_dops.hpp>
#include <qelcuda/qelcurandlcg.hpp>
#include <qelcuda/qelcurandom1.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>

namespace {

// The fills are overloaded for counts wider than int: a fill passed on as a value names
// its int form.
template <typename T>
using int_count_fill = int (*)(T*, int, qelcuda::random::xs64ss_state*);

namespace qr = qelcuda::random;
namespace lcg = qelcuda::random::lcg;
using device_test::buffer;
using device_test::first_difference;
using device_test::for_each_sm_count;
using qr::xs64ss_state;

// randnf and randn use the library's own logarithm and cosine, so their device values are
// the host's on every backend. dpr32_randnf keeps the platform's: exact on the CPU runtime
// (host code), compared only there.
#if defined(QELCUDA_BACKEND_CUDA)
constexpr bool kLcgNormalsExact = false;
#else
constexpr bool kLcgNormalsExact = true;
#endif

// ---- host model of the xoroshiro64** fills ----------------------------------------------

int streams_for(int n) { return (n / 131072 + 1) * 128; }

template <typename T>
std::vector<T> model_fill(int n, xs64ss_state* state, const std::function<T(xs64ss_state*)>& draw) {
  const int t_count = streams_for(n);
  std::vector<T> out(static_cast<std::size_t>(n));
  for (int t = 0; t < t_count && t < n; ++t) {
    xs64ss_state s = *state;
    qr::rand_state_increment(t, &s);
    for (std::int64_t e = t; e < n; e += t_count) out[static_cast<std::size_t>(e)] = draw(&s);
  }
  qr::rand_state_increment(t_count, state);
  return out;
}

template <typename T>
std::vector<T> device_fill(int n, xs64ss_state* state,
                           const std::function<int(T*, int, xs64ss_state*)>& fill) {
  buffer<T> d(static_cast<std::size_t>(n));
  EXPECT_EQ(fill(d.get(), n, state), qelcuda::qelcu_success);
  return d.read();
}

// Compares the fill with the model at every emulated multiprocessor count, or (ONCE) only
// at the largest, where the streams are cut into the most chunks.
template <typename T>
void expect_fill_matches(const char* name, int n, std::uint32_t seed,
                         const std::function<int(T*, int, xs64ss_state*)>& fill,
                         const std::function<T(xs64ss_state*)>& draw, bool once = false) {
  SCOPED_TRACE(std::string(name) + " n " + std::to_string(n));
  xs64ss_state model_state(seed);
  const std::vector<T> want = model_fill<T>(n, &model_state, draw);
  auto check = [&](int) {
    xs64ss_state st(seed);
    const std::vector<T> got = device_fill<T>(n, &st, fill);
    EXPECT_EQ(first_difference(got, want), -1);
    EXPECT_EQ(st, model_state);
  };
  if (!once) {
    for_each_sm_count(check);
    return;
  }
#if !defined(QELCUDA_BACKEND_CUDA)
  cpurt::test::set_multiprocessor_count(132);
#endif
  check(0);
}

// Sizes around the block boundaries (131072) and the chunk lengths of the plans.
const std::vector<int> kSizes = {0, 1, 2, 127, 128, 129, 1000, 4095, 131071, 131072, 131073,
                                 262143, 1048575, 1048576 + 1153};

TEST(StateFillLayout, UniformAndIntegerFillsMatchTheModel) {
  for (int n : kSizes) {
    expect_fill_matches<float>("dbuff_randf", n, 1u, int_count_fill<float>(qr::dbuff_randf),
                               [](xs64ss_state* s) { return qr::randf(s); });
    expect_fill_matches<double>("dbuff_rand", n, 2u, int_count_fill<double>(qr::dbuff_rand),
                                [](xs64ss_state* s) { return qr::rand(s); });
    expect_fill_matches<int>(
        "dbuff_randint", n, 3u,
        [](int* b, int m, xs64ss_state* s) { return qr::dbuff_randint(b, m, -300, 70000, s); },
        [](xs64ss_state* s) { return qr::randint(-300, 70000, s); });
  }
}

TEST(StateFillLayout, NormalFillsMatchTheModel) {
  for (int n : kSizes) {
    expect_fill_matches<float>("dbuff_randnf", n, 4u, int_count_fill<float>(qr::dbuff_randnf),
                               [](xs64ss_state* s) { return qr::randnf(s); });
    expect_fill_matches<double>("dbuff_randn", n, 5u, int_count_fill<double>(qr::dbuff_randn),
                                [](xs64ss_state* s) { return qr::randn(s); });
  }
}

TEST(StateFillLayout, AboveTwoToTheTwentyFour) {
  // 130 blocks of streams, the last stream's draws ending short of its chunk; once, as the
  // tests also run under the sanitizers.
  expect_fill_matches<float>("dbuff_randf", 16777216 + 131072 + 3, 6u, int_count_fill<float>(qr::dbuff_randf),
                             [](xs64ss_state* s) { return qr::randf(s); }, true);
}

// ---- host model of the LCG fills ----------------------------------------------------------

template <typename Seed>
std::vector<Seed> model_seeds(Seed s, int count) {
  using U = std::make_unsigned_t<Seed>;
  std::vector<Seed> out;
  for (int j = 0; j < count; ++j) {
    s = static_cast<Seed>(static_cast<U>(s) + static_cast<U>(j) + U(1));
    if constexpr (sizeof(Seed) == 4) {
      lcg::dpr32_nextseed(&s);
    } else {
      lcg::dpr64_nextseed(&s);
    }
    out.push_back(s);
  }
  return out;
}

template <typename Seed>
std::vector<float> model_lcg_fill(std::vector<Seed> seeds, int n, float (*draw)(Seed*)) {
  std::vector<float> out(static_cast<std::size_t>(n));
  const std::size_t k = seeds.size();
  for (int e = 0; e < n; ++e) out[static_cast<std::size_t>(e)] = draw(&seeds[static_cast<std::size_t>(e) % k]);
  return out;
}

struct lcg_row {
  int n, blocks, threads;
};

TEST(LcgFillLayout, EveryFillMatchesTheModel) {
  const std::vector<lcg_row> rows = {
      {1, 1, 1},        {1000, 1, 1},     {100000, 1, 32},   {99999, 3, 100},
      {1000000, 4, 33}, {300000, 256, 512}, {50000, 2, 1024}, {262145, 16, 128},
  };
  for (const lcg_row& r : rows) {
    SCOPED_TRACE(std::to_string(r.n) + " on " + std::to_string(r.blocks) + " x " +
                 std::to_string(r.threads));
    const int k = r.blocks * r.threads;
    const auto s32 = model_seeds<std::int32_t>(15, k);
    const auto s64 = model_seeds<std::int64_t>(7, k);
    const auto want_u = model_lcg_fill(s32, r.n, lcg::dpr32_randf);
    const auto want_n = model_lcg_fill(s32, r.n, lcg::dpr32_randnf);
    const auto want_64 = model_lcg_fill(s64, r.n, lcg::dpr64_randf);
    for_each_sm_count([&](int) {
      buffer<float> d(static_cast<std::size_t>(r.n));
      std::int32_t seed = 15;
      qelcuda::dbuff_rand_dpr32(d.get(), r.n, &seed, r.blocks, r.threads);
      EXPECT_EQ(first_difference(d.read(), want_u), -1);
      EXPECT_EQ(seed, s32.back());
      if (kLcgNormalsExact) {
        seed = 15;
        qelcuda::dbuff_rand_dpr32n(d.get(), r.n, &seed, r.blocks, r.threads);
        EXPECT_EQ(first_difference(d.read(), want_n), -1);
      }
      std::int64_t seed64 = 7;
      qelcuda::dbuff_rand_dpr64(d.get(), r.n, &seed64, r.blocks, r.threads);
      EXPECT_EQ(first_difference(d.read(), want_64), -1);
      EXPECT_EQ(seed64, s64.back());
    });
  }
}

TEST(LcgFillLayout, ABlockTheDeviceRefusesIsStillReported) {
  buffer<float> d(64);
  std::int32_t seed = 15;
  testing::internal::CaptureStdout();
  qelcuda::dbuff_rand_dpr32(d.get(), 64, &seed, 1, 2048);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string("qelcu::dbuff_rand_dpr32 error: ") +
                     cudaGetErrorString(cudaErrorInvalidConfiguration) + "\n");
}

// ---- fingerprints from before the chunking ------------------------------------------------

// One round of the eight fills on one buffer size, in this order, from state 11 and seeds
// 15 and 7: the FNV-1a fingerprints of the buffers the fills gave with one GPU thread per
// stream, and the state afterwards. The randnf and randn columns are those of the library's
// own logarithm and cosine (n = 1 happens to keep its value).
struct fingerprint_row {
  int n;
  std::uint64_t randf, randint, randnf, rand, randn, dpr32, dpr32n, dpr64;
  std::uint32_t s0, s1;
};

const fingerprint_row kFingerprints[] = {
    {1, 0xef32c09b1de65860, 0xe8f6a74ea3126935, 0xd437d61db9410051, 0x5fd6918dc25e8bf9,
     0x5c83b97436786002, 0x5ab7347ba9fa7423, 0x591e56383bb11e80, 0x07652b66e437eeae, 0x586df9a0,
     0x0355116a},
    {127, 0x5b1bd27058f8237e, 0xfdbdc3a780c8b1f1, 0x8317291d3d74baaf, 0x8dff0b1c76d65033,
     0x46b306952724c1b3, 0xff74a4a50f031559, 0xd221dcd8f32cb2c0, 0xd15c0358e3abaaa7, 0x586df9a0,
     0x0355116a},
    {131072, 0x091e2af5a33ebecb, 0x0098b5427fd9e269, 0x83b79174d71029bf, 0xd30dbe87b4ee05fb,
     0x744731beeed3477a, 0x983c7a537fd4f53a, 0x9da78e01dc5382e5, 0x67446a76ce5ffe28, 0x8834af55,
     0xf4447a4a},
    {1048576, 0x9e2889c9fbdc6d89, 0xa513b8d01986695c, 0x81833eaeda06add5, 0xe8438ebfe8ab6b71,
     0x3dc1d41abe69cc0d, 0xef1f3875a0317603, 0x36f1a6e36c0d9a66, 0xd1a3b9b78f83ec54, 0x7421a2be,
     0xe3b10162},
    {4194305, 0x7aab742416f443e8, 0x57bf5b44176a0b56, 0x0f0c01732dad3a64, 0x108ac62f1b724991,
     0x47b7c967a3699af7, 0xf8863fe3394d188b, 0x7cf0eebf1e13e9e6, 0x1ce7e27c0ec25bd1, 0x49089df0,
     0x01c41141},
};

TEST(FillFingerprints, TheBuffersOfTheSeedPerThreadLayout) {
  for (const fingerprint_row& r : kFingerprints) {
    SCOPED_TRACE(r.n);
    const std::size_t m = static_cast<std::size_t>(r.n);
    // The largest size once, the smaller ones at every emulated count.
    const bool every_count = r.n <= 1048576;
    auto run = [&](int) {
      buffer<float> f(m);
      buffer<double> dd(m);
      buffer<int> ii(m);
      xs64ss_state st(11u);
      using device_test::fingerprint;
      qr::dbuff_randf(f.get(), r.n, &st);
      EXPECT_EQ(fingerprint(f.read()), r.randf);
      qr::dbuff_randint(ii.get(), r.n, -5, 1000, &st);
      EXPECT_EQ(fingerprint(ii.read()), r.randint);
      qr::dbuff_randnf(f.get(), r.n, &st);
      EXPECT_EQ(fingerprint(f.read()), r.randnf);
      qr::dbuff_rand(dd.get(), r.n, &st);
      EXPECT_EQ(fingerprint(dd.read()), r.rand);
      qr::dbuff_randn(dd.get(), r.n, &st);
      EXPECT_EQ(fingerprint(dd.read()), r.randn);
      EXPECT_EQ(st, xs64ss_state(r.s0, r.s1));
      std::int32_t s32 = 15;
      qelcuda::dbuff_rand_dpr32(f.get(), r.n, &s32, 3, 100);
      EXPECT_EQ(fingerprint(f.read()), r.dpr32);
      qelcuda::dbuff_rand_dpr32n(f.get(), r.n, &s32, 256, 512);
      if (kLcgNormalsExact) {
        EXPECT_EQ(fingerprint(f.read()), r.dpr32n);
      }
      std::int64_t s64 = 7;
      qelcuda::dbuff_rand_dpr64(f.get(), r.n, &s64, 1, 33);
      EXPECT_EQ(fingerprint(f.read()), r.dpr64);
      EXPECT_EQ(s32, 430509049);
      EXPECT_EQ(s64, 1689050182);
    };
    if (every_count) {
      for_each_sm_count(run);
    } else {
#if !defined(QELCUDA_BACKEND_CUDA)
      cpurt::test::set_multiprocessor_count(132);
#endif
      run(0);
    }
  }
}

}  // namespace
