// qelcurandom1_hbuff: the five threaded host fills, the jump-ahead of xoroshiro64** and the
// vector paths of randf, rand and randint.
//
// Every run of the layout is a sequence of consecutive draws from one state, so one run
// cannot go faster than one step after another; several runs can go side by side, one per
// lane of a vector (8 lanes with 256-bit vectors, 16 with 512-bit ones). The lanes are the
// layout's blocks themselves wherever there are enough of them: their states are at hand
// and nothing has to be found. Blocks that do not fill a vector are cut into pieces whose
// first states come from a jump ahead of the block's state (the transition is linear over
// GF(2), so a jump is a matrix product; a jump over any distance takes one table look-up
// per 4 bits of the state for every bit set in the distance). A tile of V steps of 32-bit
// outputs is transposed so that each lane receives a run of consecutive values with one
// store (two for doubles, widened after the transpose); past the last-level cache the stores stream, after a
// few elements drawn one by one up to each lane's first 64-byte boundary. What is left at
// the end of each lane is drawn one by one from the state the lane ends with. Every element
// receives exactly the value the element-by-element draw would give it: only the order of
// the work changes.
#include <qelcuda/qelcurandom1_hbuff.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "../core/qelcu_simd_detail.hpp"
#include "qelcu_xoroshiro_simd_detail.hpp"

#if defined(QELCU_SIMD_X86)
#define QELCU_HBUFF_X86 1
#define QELCU_TARGET_AVX2 __attribute__((target("avx2")))
#define QELCU_TARGET_AVX512 __attribute__((target("avx512f")))
#endif

namespace qelcuda::random {

namespace {

std::atomic<int> vector_bits_cap{-1};
std::atomic<std::int64_t> stream_bytes_override{-1};

// ---- jump-ahead -------------------------------------------------------------------------

// The xoroshiro64** transition is linear over GF(2) on the 64-bit word s[0] | s[1] << 32.
// col[b][j] is the image of basis vector j under the transition applied 2^b times; nib[b]
// holds the same map as sixteen tables, one per 4-bit digit of the word, so applying it
// takes sixteen look-ups instead of sixty-four masked sums.
struct transition_powers {
  std::uint64_t col[64][64];
  std::uint64_t nib[64][16][16];
};

inline std::uint64_t pack(const xs64ss_state& st) {
  return static_cast<std::uint64_t>(st.s[0]) | (static_cast<std::uint64_t>(st.s[1]) << 32);
}

inline xs64ss_state unpack(std::uint64_t v) {
  return xs64ss_state(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32));
}

inline std::uint64_t apply(const std::uint64_t* col, std::uint64_t v) {
  std::uint64_t r = 0;
  for (int j = 0; j < 64; ++j) r ^= col[j] & (0u - ((v >> j) & 1u));
  return r;
}

inline std::uint64_t apply_nibbles(const std::uint64_t (*nib)[16], std::uint64_t v) {
  std::uint64_t r = 0;
  for (int q = 0; q < 16; ++q) r ^= nib[q][(v >> (4 * q)) & 15u];
  return r;
}

std::unique_ptr<transition_powers> build_powers() {
  std::unique_ptr<transition_powers> t(new transition_powers());
  for (int j = 0; j < 64; ++j) {
    xs64ss_state e = unpack(std::uint64_t{1} << j);
    xoroshiro::xs64ss_next(&e);
    t->col[0][j] = pack(e);
  }
  for (int b = 1; b < 64; ++b) {
    for (int j = 0; j < 64; ++j) t->col[b][j] = apply(t->col[b - 1], t->col[b - 1][j]);
  }
  for (int b = 0; b < 64; ++b) {
    for (int q = 0; q < 16; ++q) {
      t->nib[b][q][0] = 0;
      for (unsigned v = 1; v < 16; ++v) {
        t->nib[b][q][v] = t->nib[b][q][v & (v - 1)] ^ t->col[b][4 * q + __builtin_ctz(v)];
      }
    }
  }
  return t;
}

const transition_powers& powers() {
  static const std::unique_ptr<transition_powers> table = build_powers();
  return *table;
}

// ---- vector width -----------------------------------------------------------------------

int machine_vector_bits() {
  static const int bits = simd_detail::detect_vector_bits(false);
  return bits;
}

int vector_bits() {
  return simd_detail::capped_vector_bits(machine_vector_bits(), vector_bits_cap);
}

// ---- randint with a fixed range ---------------------------------------------------------

// v rem |high - low| for the 16-bit v of randint, by multiplication: for v < 2^16 and
// 1 <= m <= 2^16, v mod m = ((c * v mod 2^32) * m) >> 32 with c = floor((2^32 - 1) / m) + 1.
// A modulus above 2^16 leaves v unchanged, as 2^16 does; high == low gives low through m = 1
// (c wraps to 0). Equal to randint for every state and range.
struct int_range {
  std::uint32_t low;
  std::uint32_t c;
  std::uint32_t m;
};

int_range make_range(int low, int high) {
  const std::uint32_t d = static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low);
  std::uint32_t ad = (d & 0x80000000u) != 0 ? 0u - d : d;  // |high - low|; 2^31 for INT_MIN
  if (ad == 0) ad = 1;
  if (ad > 65536u) ad = 65536u;
  return int_range{static_cast<std::uint32_t>(low), 0xFFFFFFFFu / ad + 1u, ad};
}

inline int reduce(const int_range& r, std::uint32_t x) {
  const std::uint32_t v = (x >> 1) & 0xFFFFu;
  const std::uint32_t rem =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(r.c * v) * r.m) >> 32);
  return static_cast<int>(r.low + rem);
}

struct randint_draw {
  int_range range;
  int operator()(xs64ss_state* st) const { return reduce(range, xoroshiro::xs64ss_next(st)); }
};

struct randf_draw {
  float operator()(xs64ss_state* st) const { return randf(st); }
};

struct rand_draw {
  double operator()(xs64ss_state* st) const { return rand(st); }
};

// ---- vector paths -----------------------------------------------------------------------

#if defined(QELCU_HBUFF_X86)

namespace avx2 {

constexpr int V = 8;
using xoroshiro_simd::avx2::next;
using xoroshiro_simd::avx2::to_double;
using xoroshiro_simd::avx2::to_float;
using xoroshiro_simd::avx2::transpose;

QELCU_TARGET_AVX2 inline __m256i to_int(__m256i x, __m256i c, __m256i m, __m256i low) {
  const __m256i v = _mm256_and_si256(_mm256_srli_epi32(x, 1), _mm256_set1_epi32(0xFFFF));
  const __m256i cv = _mm256_mullo_epi32(v, c);
  const __m256i pe = _mm256_mul_epu32(cv, m);
  const __m256i po = _mm256_mul_epu32(_mm256_srli_epi64(cv, 32), m);
  const __m256i r = _mm256_or_si256(_mm256_srli_epi64(pe, 32),
                                    _mm256_and_si256(po, _mm256_set1_epi64x(-4294967296LL)));
  return _mm256_add_epi32(r, low);
}

QELCU_TARGET_AVX2 inline void store(float* p, __m256 v, bool stream) {
  if (stream) _mm256_stream_ps(p, v); else _mm256_storeu_ps(p, v);
}
QELCU_TARGET_AVX2 inline void store(double* p, __m256d v, bool stream) {
  if (stream) _mm256_stream_pd(p, v); else _mm256_storeu_pd(p, v);
}

// Lane j (j < active) writes dst[j][0 .. len), drawn from the state (s0[j], s1[j]); the
// states are left where the lanes end. len is a multiple of V. Streaming stores need every
// dst[j] 32-byte aligned.
template <typename Out>
QELCU_TARGET_AVX2 void fill(Out* const* dst, int active, std::int64_t len, std::uint32_t* s0in,
                            std::uint32_t* s1in, const int_range* range, bool stream) {
  __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0in));
  __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1in));
  __m256i c = _mm256_setzero_si256();
  __m256i m = _mm256_setzero_si256();
  __m256i low = _mm256_setzero_si256();
  if (range != nullptr) {
    c = _mm256_set1_epi32(static_cast<int>(range->c));
    m = _mm256_set1_epi32(static_cast<int>(range->m));
    low = _mm256_set1_epi32(static_cast<int>(range->low));
  }
  if constexpr (std::is_same<Out, double>::value) {
    // Tiles of V steps: the 32-bit outputs are transposed (fewer shuffles than the doubles
    // would take), then each lane's run of V is widened to doubles.
    for (std::int64_t i = 0; i < len; i += V) {
      __m256 o[V];
      for (int u = 0; u < V; ++u) o[u] = _mm256_castsi256_ps(next(s0, s1));
      transpose(o);
      for (int j = 0; j < active; ++j) {
        const __m256i x = _mm256_castps_si256(o[j]);
        store(dst[j] + i, to_double<0>(x), stream);
        store(dst[j] + i + 4, to_double<1>(x), stream);
      }
    }
  } else {
    for (std::int64_t i = 0; i < len; i += V) {
      __m256 o[V];
      for (int u = 0; u < V; ++u) {
        const __m256i x = next(s0, s1);
        if constexpr (std::is_same<Out, float>::value) {
          o[u] = to_float(x);
        } else {
          o[u] = _mm256_castsi256_ps(to_int(x, c, m, low));
        }
      }
      transpose(o);
      for (int j = 0; j < active; ++j) store(reinterpret_cast<float*>(dst[j] + i), o[j], stream);
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s0in), s0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1in), s1);
}

}  // namespace avx2

namespace avx512 {

constexpr int V = 16;
using xoroshiro_simd::avx512::next;
using xoroshiro_simd::avx512::transpose;

QELCU_TARGET_AVX512 inline __m512 to_float(__m512i x) {
  return _mm512_mul_ps(_mm512_cvtepu32_ps(x), _mm512_set1_ps(0x1p-32f));
}

QELCU_TARGET_AVX512 inline __m512i to_int(__m512i x, __m512i c, __m512i m, __m512i low) {
  const __m512i v = _mm512_and_si512(_mm512_srli_epi32(x, 1), _mm512_set1_epi32(0xFFFF));
  const __m512i cv = _mm512_mullo_epi32(v, c);
  const __m512i pe = _mm512_mul_epu32(cv, m);
  const __m512i po = _mm512_mul_epu32(_mm512_srli_epi64(cv, 32), m);
  const __m512i r = _mm512_or_si512(_mm512_srli_epi64(pe, 32),
                                    _mm512_and_si512(po, _mm512_set1_epi64(-4294967296LL)));
  return _mm512_add_epi32(r, low);
}

QELCU_TARGET_AVX512 inline void store(float* p, __m512 v, bool stream) {
  if (stream) _mm512_stream_ps(p, v); else _mm512_storeu_ps(p, v);
}
QELCU_TARGET_AVX512 inline void store(double* p, __m512d v, bool stream) {
  if (stream) _mm512_stream_pd(p, v); else _mm512_storeu_pd(p, v);
}

// As avx2::fill with 16 lanes; streaming stores need every dst[j] 64-byte aligned.
template <typename Out>
QELCU_TARGET_AVX512 void fill(Out* const* dst, int active, std::int64_t len, std::uint32_t* s0in,
                              std::uint32_t* s1in, const int_range* range, bool stream) {
  __m512i s0 = _mm512_loadu_si512(s0in);
  __m512i s1 = _mm512_loadu_si512(s1in);
  __m512i c = _mm512_setzero_si512();
  __m512i m = _mm512_setzero_si512();
  __m512i low = _mm512_setzero_si512();
  if (range != nullptr) {
    c = _mm512_set1_epi32(static_cast<int>(range->c));
    m = _mm512_set1_epi32(static_cast<int>(range->m));
    low = _mm512_set1_epi32(static_cast<int>(range->low));
  }
  if constexpr (std::is_same<Out, double>::value) {
    // As in avx2::fill: the 32-bit outputs are transposed, then widened to doubles.
    const __m512d scale = _mm512_set1_pd(0x1p-32);
    for (std::int64_t i = 0; i < len; i += V) {
      __m512 o[V];
      for (int u = 0; u < V; ++u) o[u] = _mm512_castsi512_ps(next(s0, s1));
      transpose(o);
      for (int j = 0; j < active; ++j) {
        const __m512i x = _mm512_castps_si512(o[j]);
        store(dst[j] + i, _mm512_mul_pd(_mm512_cvtepu32_pd(_mm512_castsi512_si256(x)), scale), stream);
        store(dst[j] + i + 8, _mm512_mul_pd(_mm512_cvtepu32_pd(_mm512_extracti64x4_epi64(x, 1)), scale),
              stream);
      }
    }
  } else {
    for (std::int64_t i = 0; i < len; i += V) {
      __m512 o[V];
      for (int u = 0; u < V; ++u) {
        const __m512i x = next(s0, s1);
        if constexpr (std::is_same<Out, float>::value) {
          o[u] = to_float(x);
        } else {
          o[u] = _mm512_castsi512_ps(to_int(x, c, m, low));
        }
      }
      transpose(o);
      for (int j = 0; j < active; ++j) store(reinterpret_cast<float*>(dst[j] + i), o[j], stream);
    }
  }
  _mm512_storeu_si512(s0in, s0);
  _mm512_storeu_si512(s1in, s1);
}

}  // namespace avx512

#endif  // QELCU_HBUFF_X86

// ---- lanes ------------------------------------------------------------------------------

// Shorter pieces of a block are not worth the jump-ahead that finds their first state.
constexpr std::int64_t kMinPiece = 128;

constexpr int kMaxLanes = 16;

// One lane: buffer[pos .. end), drawn in sequence from st.
struct lane {
  std::int64_t pos;
  std::int64_t end;
  xs64ss_state st;
};

// Lanes of the vector width in use (0: element by element).
int vector_lanes() {
#if defined(QELCU_HBUFF_X86)
  const int bits = vector_bits();
  return bits == 512 ? avx512::V : (bits == 256 ? avx2::V : 0);
#else
  return 0;
#endif
}

// How many pieces (at most P, at least 1) a block of LEN elements is worth cutting into.
int pieces_for(std::int64_t len, int p) {
  const std::int64_t fit = len / kMinPiece;
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(p, fit)));
}

// Appends the lanes of buffer[start .. end) cut into PIECES runs of equal length (the last
// one also takes the remainder), the first starting from ST and each of the others from
// the state the one before it ends with.
void cut_block(std::int64_t start, std::int64_t end, xs64ss_state st, int pieces, lane* lanes,
               int* count) {
  const std::int64_t piece = (end - start) / pieces;
  for (int i = 0; i < pieces; ++i) {
    const std::int64_t b = start + i * piece;
    lanes[(*count)++] = lane{b, i + 1 == pieces ? end : b + piece, st};
    if (i + 1 < pieces) st = detail::hbuff_advance(st, static_cast<std::uint64_t>(piece));
  }
}

// Draws every lane of LANES[0 .. count) and leaves each lane's state after its last element.
// With STREAM, the first elements of each lane up to a 64-byte boundary go one by one, so
// that the vector stores are aligned; then a run of the same length in every lane goes
// through the vectors side by side (eight lanes or fewer through 256-bit vectors, more
// through 512-bit ones); what is left of each lane goes one by one.
template <typename Out, typename Draw>
void draw_lanes(Out* buffer, lane* lanes, int count, const Draw& draw, const int_range* range,
                bool stream) {
#if defined(QELCU_HBUFF_X86)
  const int bits = vector_bits();
  if (bits > 0 && count >= 2) {
    if (stream) {
      for (int j = 0; j < count; ++j) {
        lane& l = lanes[j];
        while (l.pos < l.end && (reinterpret_cast<std::uintptr_t>(buffer + l.pos) & 63u) != 0)
          buffer[l.pos++] = draw(&l.st);
      }
    }
    const bool wide = bits == 512 && count > avx2::V;
    const int v = wide ? avx512::V : avx2::V;
    std::int64_t len = lanes[0].end - lanes[0].pos;
    for (int j = 1; j < count; ++j) len = std::min(len, lanes[j].end - lanes[j].pos);
    len = len / v * v;
    if (len > 0) {
      Out* dst[kMaxLanes];
      std::uint32_t s0[kMaxLanes];
      std::uint32_t s1[kMaxLanes];
      for (int j = 0; j < v; ++j) {
        const lane& l = lanes[j < count ? j : 0];  // spare lanes compute and store nothing
        dst[j] = buffer + l.pos;
        s0[j] = l.st.s[0];
        s1[j] = l.st.s[1];
      }
      if (wide) {
        avx512::fill(dst, count, len, s0, s1, range, stream);
      } else {
        avx2::fill(dst, count, len, s0, s1, range, stream);
      }
      if (stream) _mm_sfence();
      for (int j = 0; j < count; ++j) {
        lanes[j].st = xs64ss_state(s0[j], s1[j]);
        lanes[j].pos += len;
      }
    }
  }
#else
  (void)range;
  (void)stream;
#endif
  for (int j = 0; j < count; ++j) {
    detail::hbuff_fill_range(buffer, lanes[j].pos, lanes[j].end, draw, &lanes[j].st);
    lanes[j].pos = lanes[j].end;
  }
}

// Fills buffer[start .. end) from *state with DRAW (one block of the layout), the block cut
// into as many lanes as the vectors have and are worth it, and leaves *state after the
// block's last element.
template <typename Out, typename Draw>
void fill_block(Out* buffer, std::int64_t start, std::int64_t end, const Draw& draw,
                const int_range* range, xs64ss_state* state) {
  lane lanes[kMaxLanes];
  int count = 0;
  cut_block(start, end, *state, pieces_for(end - start, std::max(1, vector_lanes())), lanes,
            &count);
  draw_lanes(buffer, lanes, count, draw, range, false);
  *state = lanes[count - 1].st;
}

// A run of the call's blocks [first, first + blocks), each cut into PIECES lanes, drawn side
// by side as one set of lanes (blocks * pieces <= kMaxLanes).
struct lane_set {
  int first;
  int blocks;
  int pieces;
};

// Buffers larger than the last-level cache are written with streaming stores.
bool streams(std::int64_t n, std::size_t element_bytes) {
  const std::int64_t o = stream_bytes_override.load(std::memory_order_relaxed);
  const std::int64_t above = o >= 0 ? o : simd_detail::last_level_cache_bytes();
  return static_cast<std::int64_t>(element_bytes) * n > above;
}

// A fill of n elements laid out as the header says, drawn in sets of lanes. With one runner
// (or at least one full set of blocks per runner) the lanes are the blocks themselves, as
// many side by side as the vectors hold, so no jump-ahead is needed; the blocks left over
// are cut into pieces until they fill the vector (or a piece would be too short). With more
// runners than full sets, each block is cut into pieces of its own, one set per block, so
// that every runner has work. One block is cut into pieces when that pays.
template <typename Out, typename Draw>
int fill_call(Out* buffer, int n, xs64ss_state* state, detail::hbuff_draw_kind kind,
              const Draw& draw, const int_range* range) {
  if (buffer == nullptr && n > 0) return qelcu_failure;  // the state is not stepped either
  state = detail::state_or_global(state);
  const int w = util::qelcpu_cputhreading_threadplan(n);
  const int lanes_max = vector_lanes();
  const int width = std::max(1, lanes_max);
  if (w <= 1) {
    util::qelcpu_cputhreading_runners(1, 0.0, util::qelcpu_thread_source::started);  // recorded
    if (n <= 0) return qelcu_success;
    lane lanes[kMaxLanes];
    int count = 0;
    cut_block(0, n, *state, pieces_for(n, width), lanes, &count);
    draw_lanes(buffer, lanes, count, draw, range, streams(n, sizeof(Out)));
    *state = lanes[count - 1].st;
    return qelcu_success;
  }

  xs64ss_state small_states[32];
  std::vector<xs64ss_state> large_states;
  xs64ss_state* states = small_states;
  if (w > 32) {
    large_states.resize(static_cast<std::size_t>(w));
    states = large_states.data();
  }
  for (int k = 0; k < w; ++k) {
    states[k] = *state;
    rand_state_increment(k, &states[k]);
  }
  rand_state_increment(w, state);

  const double work_ns = detail::hbuff_work_ns(kind, n, w);
  const int t = util::qelcpu_cputhreading_runners(w, work_ns, util::qelcpu_thread_source::started);
  const std::int64_t block = n / w;
  lane_set small_sets[64];
  std::vector<lane_set> large_sets;
  lane_set* sets = small_sets;
  if (w > 64) {
    large_sets.resize(static_cast<std::size_t>(w));
    sets = large_sets.data();
  }
  int nsets = 0;
  if (lanes_max > 0 && (t <= 1 || w >= lanes_max * t)) {
    const int full = w / lanes_max;
    for (int g = 0; g < full; ++g) sets[nsets++] = lane_set{g * lanes_max, lanes_max, 1};
    const int rest = w - full * lanes_max;
    if (rest > 0) sets[nsets++] = lane_set{w - rest, rest, pieces_for(block, lanes_max / rest)};
  } else {
    for (int k = 0; k < w; ++k) sets[nsets++] = lane_set{k, 1, pieces_for(block, width)};
  }
  const bool stream = streams(n, sizeof(Out));
  const auto draw_set = [&](int i) {
    const lane_set& set = sets[i];
    lane lanes[kMaxLanes];
    int count = 0;
    for (int k = set.first; k < set.first + set.blocks; ++k) {
      std::int64_t start = 0;
      std::int64_t end = 0;
      detail::hbuff_worker_range(k, w, n, &start, &end);
      cut_block(start, end, states[k], set.pieces, lanes, &count);
    }
    draw_lanes(buffer, lanes, count, draw, range, stream);
  };
  const int refused = util::detail::timed_work(
      detail::hbuff_work_slot(kind), n, t, work_ns,
      [&] { return util::detail::team_blocks(t, nsets, draw_set); });
  return refused == 0 ? qelcu_success : qelcu_failure;
}

}  // namespace

namespace hbuff_testing {

void fail_worker_start(int k) { util::cputhreading_testing::fail_thread_starts(k, 1); }

int limit_vector_bits(int bits) {
  vector_bits_cap.store(bits < 0 ? -1 : bits);
  return vector_bits();
}

void stream_above_bytes(std::int64_t bytes) { stream_bytes_override.store(bytes < 0 ? -1 : bytes); }

}  // namespace hbuff_testing

namespace detail {

// One estimate of each kind's cost per element per vector width (the tests and benchmarks
// cap the width): slots 0 to 17.
int hbuff_work_slot(hbuff_draw_kind kind) {
  int width = 0;
  if (kind == hbuff_draw_kind::randnf || kind == hbuff_draw_kind::randn) {
    width = hbuff_normal_vector() ? 1 : 0;
  } else {
    width = vector_lanes() == 0 ? 0 : (vector_lanes() == 8 ? 1 : 2);
  }
  return 3 * static_cast<int>(kind) + width;
}

double hbuff_work_ns(hbuff_draw_kind kind, std::int64_t n, int w) {
  // One thread's cost per element as this process measured it, or, before that, as it is
  // on the machines the library is measured on (bench/), element by element and through
  // the vector paths; with threads each block also pays the jump-ahead to its pieces'
  // first states (a fraction of a microsecond).
  // The measurement is believed up to the element-by-element figure: a process measured
  // slower than that (a sanitiser, a machine under load) does not start threads for small
  // fills, so no hbuff_randf of up to 10,000 elements starts one on any machine.
  const bool vector = vector_lanes() > 0 && (w > 1 || n >= 2 * kMinPiece);
  double per = 3.0;
  double most = 3.0;
  switch (kind) {
    case hbuff_draw_kind::randf: per = vector ? 0.3 : 1.5; most = 1.5; break;
    case hbuff_draw_kind::rand: per = vector ? 0.45 : 1.6; most = 1.6; break;
    case hbuff_draw_kind::randint: per = vector ? 0.35 : 2.0; most = 2.0; break;
    // The normals' Box-Muller step in vectors (qelcurandom1_hbuff_normal.cu), or one by one.
    case hbuff_draw_kind::randnf: per = hbuff_normal_vector() ? 4.0 : 24.0; most = 24.0; break;
    case hbuff_draw_kind::randn: per = hbuff_normal_vector() ? 8.0 : 30.0; most = 30.0; break;
    case hbuff_draw_kind::other: per = 3.0; most = 3.0; break;
  }
  per = std::min(util::detail::work_ns_per_item(hbuff_work_slot(kind), per), most);
  return per * static_cast<double>(n) + (vector ? 500.0 * w : 0.0);
}

xs64ss_state hbuff_advance(xs64ss_state st, std::uint64_t steps) {
  const transition_powers& p = powers();
  std::uint64_t v = pack(st);
  for (; steps != 0; steps &= steps - 1) v = apply_nibbles(p.nib[__builtin_ctzll(steps)], v);
  return unpack(v);
}

void hbuff_fill_block_randf(float* buffer, std::int64_t start, std::int64_t end,
                            xs64ss_state* state) {
  fill_block(buffer, start, end, randf_draw{}, nullptr, state);
}

void hbuff_fill_block_rand(double* buffer, std::int64_t start, std::int64_t end,
                           xs64ss_state* state) {
  fill_block(buffer, start, end, rand_draw{}, nullptr, state);
}

void hbuff_fill_block_randint(int* buffer, std::int64_t start, std::int64_t end, int low,
                              int high, xs64ss_state* state) {
  const int_range range = make_range(low, high);
  fill_block(buffer, start, end, randint_draw{range}, &range, state);
}

}  // namespace detail

int hbuff_randf(float* buffer, int n, xs64ss_state* state) {
  return fill_call(buffer, n, state, detail::hbuff_draw_kind::randf, randf_draw{}, nullptr);
}

int hbuff_rand(double* buffer, int n, xs64ss_state* state) {
  return fill_call(buffer, n, state, detail::hbuff_draw_kind::rand, rand_draw{}, nullptr);
}

int hbuff_randnf(float* buffer, int n, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return qelcu_failure;  // the state is not stepped either
  state = detail::state_or_global(state);
  return hbuff_rand_threadedexec<float, &randnf>(buffer, n, state);
}

int hbuff_randn(double* buffer, int n, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return qelcu_failure;  // the state is not stepped either
  state = detail::state_or_global(state);
  return hbuff_rand_threadedexec<double, &randn>(buffer, n, state);
}

int hbuff_randint(int* buffer, int n, int low, int high, xs64ss_state* state) {
  const int_range range = make_range(low, high);
  return fill_call(buffer, n, state, detail::hbuff_draw_kind::randint, randint_draw{range},
                   &range);
}

}  // namespace qelcuda::random
