// Counts of a type wider than int: a count that fits is filled exactly as the int form fills
// it; one that does not fit is refused with nothing written and the state unchanged, on the
// host fills and the device fills alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>
#include <qelcuda/qelcurandom1_hbuff.hpp>

namespace {

namespace qr = qelcuda::random;
using qr::xs64ss_state;

static_assert(!qelcuda::detail::wide_count_v<int> && !qelcuda::detail::wide_count_v<short> &&
                  !qelcuda::detail::wide_count_v<bool>,
              "an int (or anything that always fits one) keeps the int form");
static_assert(qelcuda::detail::wide_count_v<unsigned> && qelcuda::detail::wide_count_v<long> &&
                  qelcuda::detail::wide_count_v<std::size_t>,
              "types whose values can exceed INT_MAX take the checking form");

constexpr int kSlots = 64;
constexpr unsigned char kPattern = 0xA5;

// The integer type a count is passed as.
enum class count_type { int64, size, plain_int };

// One fill called with a count of the given type, into a buffer of kSlots 8-byte slots.
using fill_call =
    std::function<int(void* buffer, std::int64_t n, count_type type, xs64ss_state* state)>;

struct fill_case {
  std::string name;
  bool device;
  fill_call call;
};

// The count goes to the fill as std::int64_t, std::size_t or int.
#define QELCU_WIDE_CASE(NAME, DEVICE, T, ...)                                                 \
  fill_case {                                                                                 \
    #NAME, DEVICE, [](void* b, std::int64_t n, count_type type, xs64ss_state* st) {           \
      T* buffer = static_cast<T*>(b);                                                         \
      switch (type) {                                                                         \
        case count_type::size:                                                                \
          return qr::NAME(buffer, static_cast<std::size_t>(n), ##__VA_ARGS__, st);            \
        case count_type::plain_int:                                                           \
          return qr::NAME(buffer, static_cast<int>(n), ##__VA_ARGS__, st);                    \
        default:                                                                              \
          return qr::NAME(buffer, n, ##__VA_ARGS__, st);                                      \
      }                                                                                       \
    }                                                                                         \
  }

std::vector<fill_case> all_fills() {
  return {
      QELCU_WIDE_CASE(hbuff_randf, false, float),  QELCU_WIDE_CASE(hbuff_rand, false, double),
      QELCU_WIDE_CASE(hbuff_randnf, false, float), QELCU_WIDE_CASE(hbuff_randn, false, double),
      QELCU_WIDE_CASE(hbuff_randint, false, int, -5, 17),
      QELCU_WIDE_CASE(dbuff_randf, true, float),   QELCU_WIDE_CASE(dbuff_rand, true, double),
      QELCU_WIDE_CASE(dbuff_randnf, true, float),  QELCU_WIDE_CASE(dbuff_randn, true, double),
      QELCU_WIDE_CASE(dbuff_randint, true, int, -5, 17),
  };
}

#undef QELCU_WIDE_CASE

// Runs the fill into a pattern-filled buffer (device memory for the device fills) and
// returns the buffer's bytes afterwards.
std::vector<unsigned char> run(const fill_case& c, std::int64_t n, count_type type,
                               xs64ss_state* state, int* status) {
  std::vector<unsigned char> bytes(kSlots * 8, kPattern);
  if (!c.device) {
    *status = c.call(bytes.data(), n, type, state);
    return bytes;
  }
  void* d = nullptr;
  EXPECT_EQ(cudaMalloc(&d, bytes.size()), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d, bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
  *status = c.call(d, n, type, state);
  EXPECT_EQ(cudaMemcpy(bytes.data(), d, bytes.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d);
  return bytes;
}

bool same_state(const xs64ss_state& a, const xs64ss_state& b) {
  return a.s[0] == b.s[0] && a.s[1] == b.s[1];
}

TEST(WideCounts, TooLargeIsRefusedWithNothingWrittenAndTheStateUnchanged) {
  const std::int64_t too_large[] = {(std::int64_t{1} << 32) + 5, std::int64_t{INT32_MAX} + 1,
                                    INT64_MAX};
  for (const fill_case& c : all_fills()) {
    for (const std::int64_t n : too_large) {
      for (const count_type type : {count_type::int64, count_type::size}) {
        xs64ss_state state(7);
        const xs64ss_state before = state;
        int status = 0;
        const auto bytes = run(c, n, type, &state, &status);
        EXPECT_EQ(status, qelcuda::qelcu_failure) << c.name << " n=" << n;
        EXPECT_TRUE(same_state(state, before)) << c.name << " n=" << n;
        EXPECT_EQ(bytes, std::vector<unsigned char>(bytes.size(), kPattern)) << c.name;
      }
    }
  }
}

TEST(WideCounts, AFittingCountFillsAsTheIntFormDoes) {
  for (const fill_case& c : all_fills()) {
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{kSlots}}) {
      xs64ss_state wide_state(11);
      xs64ss_state narrow_state(11);
      int wide_status = 0;
      int narrow_status = 0;
      const auto wide = run(c, n, count_type::size, &wide_state, &wide_status);
      const auto same = run(c, n, count_type::plain_int, &narrow_state, &narrow_status);
      EXPECT_EQ(wide_status, narrow_status) << c.name << " n=" << n;
      EXPECT_EQ(wide, same) << c.name << " n=" << n;
      EXPECT_TRUE(same_state(wide_state, narrow_state)) << c.name << " n=" << n;
    }
  }
}

// A negative count that fits an int behaves as the same int count.
TEST(WideCounts, NegativeCountsThatFitBehaveAsTheIntForm) {
  float wide[4] = {1, 2, 3, 4};
  float narrow[4] = {1, 2, 3, 4};
  xs64ss_state a(3);
  xs64ss_state b(3);
  EXPECT_EQ(qr::hbuff_randf(wide, std::int64_t{-3}, &a), qr::hbuff_randf(narrow, -3, &b));
  EXPECT_EQ(std::memcmp(wide, narrow, sizeof wide), 0);
  EXPECT_TRUE(same_state(a, b));
  EXPECT_EQ(qr::hbuff_randf(wide, std::int64_t{INT32_MIN} - 1, &a), qelcuda::qelcu_failure);
}

}  // namespace
