/// @file
/// @brief Counter-based random draws and fills, addressed by a key and an index.
///
/// Every value is a pure function of (key, index): the 64-bit word randui64_at(key, index)
/// is the splitmix64 mixer applied to the counter key + (index + 1) * 0x9E3779B97F4A7C15
/// (all arithmetic wrapping modulo 2^64), i.e. output number `index` (from 0) of the
/// SplitMix64 stream seeded with `key`. The other draws convert that word; the normal draws
/// take the words at indices 2 * index and 2 * index + 1. There is no state to carry.
///
/// Contract of the fills (hbuff_*_at on host buffers, dbuff_*_at on device buffers):
///  * element i receives exactly the element-wise draw at index first + i (wrapping), so the
///    contents depend only on the key, the first index and n (and, for randint, low/high);
///  * they do NOT depend on the number of host threads (hence not on the machine's core
///    count), on the launch grid, on scheduling, or on the backend: host and device give
///    bit-identical values, the normals included (their logarithm and cosine are the
///    library's own, qelcu_normalmath.hpp, since version 1.1.0);
///  * a fill of n elements from first index k equals elements k ... k + n - 1 of any longer
///    fill with the same key that covers them, so a buffer can be produced in pieces.
///
/// Quality: one key's stream is SplitMix64 itself (a Weyl counter of period 2^64 through a
/// strong 64-bit mixer), a generator that passes the standard statistical batteries read
/// in index order; a buffer read in memory order is exactly that stream, whatever the
/// threads or grid that wrote it. The project's battery run measures these fills beside
/// the state-based ones. All keys share one cycle: key k + j * 0x9E3779B97F4A7C15 is key k's
/// stream moved by j places, so pick the keys of unrelated streams at random (for instance
/// randui64_at of a master key) or give each consumer its own index range. Prefer these
/// fills to those of qelcurandom1_hbuff / qelcurandom1_dbuff whenever a result must be
/// reproducible across machines, thread counts, grids or backends, when random access or
/// filling in pieces is needed, or when the buffer feeds statistics: the state-based fills
/// start their blocks from nearly equal states, which makes the streams side by side
/// correlated, and are kept for the outputs they have always given.
///
/// Threads of the host fills: the persistent pool. The host fills run on the calling thread
/// alone when the work is small (n times the draw's cost against the cost of waking a
/// worker, qelcpu_cputhreading_runners), otherwise on the calling thread and idle workers of
/// a pool that lives as long as the process:
///  * created on the first fill that needs it, and grown by that fill and later ones up to
///    one worker less than the CPUs the process may use (its affinity mask);
///  * an idle worker watches for work for about 50 us after its last job, then sleeps on a
///    condition variable: an idle process uses no CPU;
///  * several callers at once are served: each takes the idle workers it finds and draws the
///    rest itself; a worker that has not begun when its caller runs out of work is called
///    off, so a call never waits for a worker to be scheduled;
///  * after fork the child has none of the parent's workers; it builds a pool of its own on
///    its first threaded fill;
///  * at exit the workers are left asleep and the pool is never destroyed, so exit neither
///    hangs nor runs a destructor under a worker;
///  * a worker that cannot be started leaves its share to the caller and the other workers:
///    the buffer is always complete and the fill returns qelcu_success.
/// Buffers larger than the last-level cache are written with streaming stores where the
/// processor has vector instructions (they skip reading the lines they overwrite).
///
/// Draws are host-and-device functions; the fills are host functions. Fills return
/// qelcu_success or qelcu_failure; n <= 0 writes nothing and succeeds.
#pragma once

#include <cmath>
#include <cstdint>

#include "qelcu_backend.hpp"
#include "qelcu_common.hpp"
#include "qelcu_normalmath.hpp"
#include "qelcusplitmix.hpp"

namespace qelcuda {
namespace random {

/// The odd increment of the splitmix64 counter.
QELCU_DEVCONST constexpr std::uint64_t randat_gamma = 0x9E3779B97F4A7C15ULL;

// ---- conversions of 64-bit outputs (exposed so that their extremes can be checked) ----

/// Top 24 bits times 2^-24: a float in [0, 1 - 2^-24]; 1.0 never occurs.
QELCU_HD inline float randf_from_u64(std::uint64_t x) {
  return static_cast<float>(static_cast<std::uint32_t>(x >> 40)) * 0x1p-24f;
}

/// Top 53 bits times 2^-53: a double in [0, 1 - 2^-53]; 1.0 never occurs.
QELCU_HD inline double rand_from_u64(std::uint64_t x) {
  return static_cast<double>(x >> 11) * 0x1p-53;
}

/// (top 24 bits + 1) times 2^-24: a float in [2^-24, 1], never 0.
QELCU_HD inline float randf_pos_from_u64(std::uint64_t x) {
  return static_cast<float>(static_cast<std::uint32_t>(x >> 40) + 1u) * 0x1p-24f;
}

/// (top 53 bits + 1) times 2^-53: a double in [2^-53, 1], never 0.
QELCU_HD inline double rand_pos_from_u64(std::uint64_t x) {
  return static_cast<double>((x >> 11) + 1u) * 0x1p-53;
}

/// An int in [low, high) from all 64 bits by multiply-and-shift: floor(x * (high - low) /
/// 2^64) + low. Every value of the range is reachable and no value is more likely than
/// another by more than (high - low) / 2^64. high <= low gives low.
QELCU_HD inline int randint_from_u64(int low, int high, std::uint64_t x) {
  if (high <= low) return low;
  const std::uint64_t range =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(high) - static_cast<std::int64_t>(low));
  // range < 2^32, so the high word of the 128-bit product is exact from two 64-bit ones.
  const std::uint64_t lo_part = (x & 0xFFFFFFFFULL) * range;
  const std::uint64_t hi_part = (x >> 32) * range;
  const std::uint64_t top = (hi_part + (lo_part >> 32)) >> 32;
  return static_cast<int>(static_cast<std::int64_t>(low) + static_cast<std::int64_t>(top));
}

/// @name Normal conversions
/// Box-Muller, cosine branch: u1 in (0, 1] from x1, u2 in [0, 1) from x2, with the library's
/// own logarithm and cosine (qelcu_normalmath.hpp). Always finite:
/// |result| <= sqrt(-2 ln 2^-24) ~ 5.77 (float) and sqrt(-2 ln 2^-53) ~ 8.57 (double).
/// @{
QELCU_HD inline float randnf_from_u64(std::uint64_t x1, std::uint64_t x2) {
  const float u1 = randf_pos_from_u64(x1);
  const float u2 = randf_from_u64(x2);
  const float r = ::sqrtf(-2.0f * qelcu_logf(u1));
  return qelcu_cosf(u2 * 6.28318548f) * r;  // 6.28318548f = 2 * pif (0x40C90FDB)
}

/// Double standard normal from two 64-bit outputs.
QELCU_HD inline double randn_from_u64(std::uint64_t x1, std::uint64_t x2) {
  const double u1 = rand_pos_from_u64(x1);
  const double u2 = rand_from_u64(x2);
  const double r = ::sqrt(-2.0 * qelcu_log(u1));
  return qelcu_cos(u2 * 6.283185307179586) * r;  // the double nearest to 2 pi
}
/// @}

// ---- element-wise draws ----

/// Output `index` of the SplitMix64 stream seeded with `key`.
QELCU_HD inline std::uint64_t randui64_at(std::uint64_t key, std::uint64_t index) {
  // splitmix64_nextint adds the increment once more before mixing.
  std::uint64_t t = key + index * randat_gamma;
  return xoroshiro::splitmix64_nextint(&t);
}

/// High 32 bits of randui64_at.
QELCU_HD inline std::uint32_t randui32_at(std::uint64_t key, std::uint64_t index) {
  return static_cast<std::uint32_t>(randui64_at(key, index) >> 32);
}

/// randf_from_u64 of randui64_at(key, index).
QELCU_HD inline float randf_at(std::uint64_t key, std::uint64_t index) {
  return randf_from_u64(randui64_at(key, index));
}

/// rand_from_u64 of randui64_at(key, index).
QELCU_HD inline double rand_at(std::uint64_t key, std::uint64_t index) {
  return rand_from_u64(randui64_at(key, index));
}

/// randint_from_u64 of randui64_at(key, index).
QELCU_HD inline int randint_at(int low, int high, std::uint64_t key, std::uint64_t index) {
  return randint_from_u64(low, high, randui64_at(key, index));
}

/// @name Normal draws
/// Standard normal from the outputs at indices 2 * index and 2 * index + 1 (wrapping).
/// @{
QELCU_HD inline float randnf_at(std::uint64_t key, std::uint64_t index) {
  std::uint64_t t = key + 2u * index * randat_gamma;
  const std::uint64_t x1 = xoroshiro::splitmix64_nextint(&t);
  const std::uint64_t x2 = xoroshiro::splitmix64_nextint(&t);
  return randnf_from_u64(x1, x2);
}

/// Double standard normal at index.
QELCU_HD inline double randn_at(std::uint64_t key, std::uint64_t index) {
  std::uint64_t t = key + 2u * index * randat_gamma;
  const std::uint64_t x1 = xoroshiro::splitmix64_nextint(&t);
  const std::uint64_t x2 = xoroshiro::splitmix64_nextint(&t);
  return randn_from_u64(x1, x2);
}
/// @}

// ---- host fills: element i = draw at index first + i ----

/// @name Host fills
/// buffer[i] = the draw at index first + i, for i in [0, n), on the threads the work pays
/// for (the calling thread and the persistent pool, above). The buffer is always
/// complete; qelcu_success, or qelcu_failure for a null buffer with n > 0 (nothing
/// written).
/// @{
int hbuff_randf_at(float* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first);
/// Fills with rand_at.
int hbuff_rand_at(double* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first);
/// Fills with randint_at(low, high, ...).
int hbuff_randint_at(int* buffer, std::int64_t n, int low, int high, std::uint64_t key,
                     std::uint64_t first);
/// Fills with randnf_at.
int hbuff_randnf_at(float* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first);
/// Fills with randn_at.
int hbuff_randn_at(double* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first);
/// @}

// ---- device fills: the same contents in a device buffer ----

/// @name Device fills
/// The same contents in a device buffer: one launch of the matching kernel, a grid-stride
/// loop over the buffer with min(256, ceil(n / 512)) blocks of 512 threads; any grid gives
/// the same contents. The launcher waits for the device and fetches the runtime's last
/// error; on an error it prints "<function>: cuda error <runtime's text>" and returns
/// qelcu_failure. n <= 0 launches nothing and succeeds; a null buffer with n > 0 launches
/// nothing, prints the line with the text of cudaErrorInvalidValue and fails.
/// @{
int dbuff_randf_at(float* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first);
/// Fills a device buffer with rand_at.
int dbuff_rand_at(double* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first);
/// Fills a device buffer with randint_at(low, high, ...).
int dbuff_randint_at(int* buffer, std::int64_t n, int low, int high, std::uint64_t key,
                     std::uint64_t first);
/// Fills a device buffer with randnf_at.
int dbuff_randnf_at(float* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first);
/// Fills a device buffer with randn_at.
int dbuff_randn_at(double* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first);
/// @}

/// @name Device fill kernels
/// The kernels behind the device fills, for callers that choose their own grid: thread t of
/// a grid of T threads writes elements t, t + T, t + 2T, ... below n.
/// @{
QELCU_KERNEL void dbuff_randf_at_kf(float* buffer, std::int64_t n, std::uint64_t key,
                                    std::uint64_t first);
/// Kernel of dbuff_rand_at.
QELCU_KERNEL void dbuff_rand_at_kf(double* buffer, std::int64_t n, std::uint64_t key,
                                   std::uint64_t first);
/// Kernel of dbuff_randint_at.
QELCU_KERNEL void dbuff_randint_at_kf(int* buffer, std::int64_t n, int low, int high,
                                      std::uint64_t key, std::uint64_t first);
/// Kernel of dbuff_randnf_at.
QELCU_KERNEL void dbuff_randnf_at_kf(float* buffer, std::int64_t n, std::uint64_t key,
                                     std::uint64_t first);
/// Kernel of dbuff_randn_at.
QELCU_KERNEL void dbuff_randn_at_kf(double* buffer, std::int64_t n, std::uint64_t key,
                                    std::uint64_t first);
/// @}

/// Test hooks of the counter-based host fills.
namespace randat_testing {
/// Caps the vector width the host fills may use: 0 (element by element), 256 or 512 bits;
/// a negative value restores the default (the widest the processor has). Returns the width
/// used from now on. The buffers are the same at every width.
int limit_vector_bits(int bits);
/// Makes the K-th thread start (K = 1: the first) of the next run that starts threads (the
/// pool when it grows) fail, as when the system refuses a thread; used up by that run.
/// K <= 0 withdraws it. The same hook as util::cputhreading_testing::fail_thread_starts(k, 1).
void fail_worker_start(int k);
}  // namespace randat_testing

/// Self-test suite: prints the first five draws (indices 0 to 4) of every draw function for
/// key 1, one line per value, such as "randui64_at(1, 0) = 0x910A2DEC89025CC1".
void qelcurand2_tests1();

}  // namespace random
}  // namespace qelcuda
