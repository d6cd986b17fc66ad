// Fault sweep: every library operation that calls the GPU runtime is run once to count the
// allocations, copies and launches it makes through cpurt, then once more for each of those
// calls with exactly that call failing. Every run must end without a crash, with the
// operation's own report of the failure (its status, its printed line carrying the runtime's
// error text, or both), and with no device block left once the objects involved are gone.
//
// One row per operation; each row is one function that sets up fresh objects, runs the
// operation through trial::call (which arms the fault and captures standard output) and
// checks the outcome against what the operation documents for the fault that was injected.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcuarray.hpp>
#include <qelcuda/qelcuarray_dops.hpp>
#include <qelcuda/qelcurandom1.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>
#include <qelcuda/qelcurandom2.hpp>
#include <qelcuda/qelcurandom_tests1.hpp>
#include <qelcuda/qelcurarray.hpp>
#include "device_images.hpp"
#include "test_support.hpp"

#if !defined(QELCUDA_BACKEND_CUDA)

namespace {

// The fills are overloaded for counts wider than int: a fill passed on as a value names
// its int form.
template <typename T>
using int_count_fill = int (*)(T*, int, qelcuda::random::xs64ss_state*);

namespace qr = qelcuda::random;
using namespace device_images;
using cpurt::test::op;
using qelcuda::cuarray;
using qelcuda::curarray;
using qelcuda::qelcu_failure;
using qelcuda::qelcu_success;
using qr::xs64ss_state;

constexpr std::size_t kKinds = 3;
const op kKindOps[kKinds] = {op::alloc, op::copy, op::launch};
const char* const kKindNames[kKinds] = {"alloc", "copy", "launch"};

using op_counts = std::array<std::size_t, kKinds>;

op_counts counts_now() {
  op_counts c{};
  for (std::size_t i = 0; i < kKinds; ++i) c[i] = cpurt::test::op_count(kKindOps[i]);
  return c;
}

std::size_t kind_index(op kind) {
  for (std::size_t i = 0; i < kKinds; ++i) {
    if (kKindOps[i] == kind) return i;
  }
  return 0;
}

struct fault {
  op kind;
  std::size_t k;  // the k-th call of that kind made by the operation fails (1: the first)
  cudaError_t error;
};

// One run of a row: with no fault (the counting run) or with one injected fault.
class trial {
 public:
  explicit trial(const fault* f) : f_(f) {}

  bool faulted() const { return f_ != nullptr; }
  // Whether this run fails the K-th call of KIND.
  bool fails(op kind, std::size_t k) const {
    return f_ != nullptr && f_->kind == kind && f_->k == k;
  }
  bool fails(op kind) const { return f_ != nullptr && f_->kind == kind; }
  cudaError_t error() const { return f_ != nullptr ? f_->error : cudaSuccess; }
  std::string text() const { return cudaGetErrorString(error()); }

  // Runs FN with the fault armed and standard output captured; counts the calls FN made.
  void call(const std::function<void()>& fn) {
    ASSERT_FALSE(called_) << "a row makes one call of its operation per run";
    called_ = true;
    cpurt::test::clear_failures();
    const op_counts before = counts_now();
    if (f_ != nullptr) cpurt::test::inject_failure(f_->kind, f_->k, f_->error);
    out_ = qelcuda_test::capture_stdout(fn);
    const op_counts after = counts_now();
    cpurt::test::clear_failures();
    for (std::size_t i = 0; i < kKinds; ++i) used_[i] = after[i] - before[i];
  }

  bool called() const { return called_; }
  const std::string& out() const { return out_; }
  const op_counts& used() const { return used_; }

  // The operation's one error line: PREFIX, the runtime's text, a newline; nothing when no
  // fault was injected.
  void expect_line(const std::string& prefix) const {
    if (faulted()) {
      EXPECT_EQ(out_, prefix + text() + "\n");
    } else {
      EXPECT_EQ(out_, "");
    }
  }

  // Exactly one cuda_errortrap line ("<label> :<runtime text>") when a fault was injected,
  // nothing otherwise.
  void expect_one_trap_line() const {
    if (!faulted()) {
      EXPECT_EQ(out_, "");
      return;
    }
    const std::string tail = " :" + text() + "\n";
    std::size_t lines = 0;
    std::size_t with_text = 0;
    std::size_t start = 0;
    while (start < out_.size()) {
      std::size_t end = out_.find('\n', start);
      end = end == std::string::npos ? out_.size() : end + 1;
      const std::string line = out_.substr(start, end - start);
      ++lines;
      if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        ++with_text;
      }
      start = end;
    }
    EXPECT_EQ(lines, 1u) << "printed:\n" << out_;
    EXPECT_EQ(with_text, 1u) << "no cuda_errortrap line with \"" << text() << "\" in:\n" << out_;
  }

 private:
  const fault* f_;
  bool called_ = false;
  std::string out_;
  op_counts used_{};
};

// How an operation reports a runtime failure, as it documents it.
enum class report {
  status,          // returned only; nothing printed
  printed,         // printed only ("qelcu::<op> error: <text>"); no error result
  printed_status,  // printed, and the result is qelcu_failure
  errortrap,       // cuda_errortrap lines ("<label> :<text>"); processing goes on
  none,            // release: nothing reported, nothing may leak
  program,         // a device buffer test of the test program: the fill's line (below)
  host,            // a host buffer test of the test program: no runtime call at all
};

const char* report_name(report r) {
  switch (r) {
    case report::status: return "returned status only";
    case report::printed: return "printed only";
    case report::printed_status: return "printed + qelcu_failure";
    case report::errortrap: return "printed by cuda_errortrap only";
    case report::none: return "not reported (release)";
    case report::program: return "printed by the fill; copy back unchecked";
    case report::host: return "no runtime call";
  }
  return "?";
}

struct row {
  const char* name;
  report how;
  bool takes_error;  // the operation fetches (and so clears) the runtime's last error
  int devices;       // emulated devices the row needs
  void (*body)(trial&);
};

void PrintTo(const row& r, std::ostream* os) { *os << r.name; }

// ---- helpers ------------------------------------------------------------------------------

// After a transfer, failed or not, a plain device_send gives a complete copy.
void expect_resend_works(cuarray<float>& a, cuarray<float>** d) {
  EXPECT_EQ(a.device_send(d), 1) << "a transfer after the failed one";
  if (*d != nullptr) {
    EXPECT_EQ(read_copy(*d), host_values(a));
  }
}

// ---- cuarray transfers --------------------------------------------------------------------

// calls: alloc 1 header, alloc 2 elements, copy 1 header, copy 2 elements.
void cuarray_send_new(trial& t) {
  cuarray<float> a;
  fill_iota(a, 8, 0.0f);
  cuarray<float>* d = nullptr;
  int status = 0;
  t.call([&] { status = a._device_send_overwrite(&d); });
  int want = 1;
  if (t.fails(op::alloc, 1)) want = -1;
  if (t.fails(op::alloc, 2)) want = -2;
  if (t.fails(op::copy)) want = -3;
  EXPECT_EQ(status, want);
  if (want == 1) {
    EXPECT_EQ(read_copy(d), host_values(a));
  } else {
    EXPECT_EQ(d, nullptr) << "a failed transfer leaves no copy that looks usable";
  }
  expect_resend_works(a, &d);
  a.device_free(&d);
}

// An existing copy is released (copy 1 reads its header) and a new one is built.
void cuarray_send_replace(trial& t) {
  cuarray<float> a;
  fill_iota(a, 8, 0.0f);
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
  fill_iota(a, 8, 100.0f);
  int status = 0;
  t.call([&] { status = a._device_send_overwrite(&d); });
  int want = 1;  // a failure while the old copy is released is not reported
  if (t.fails(op::alloc, 1)) want = -1;
  if (t.fails(op::alloc, 2)) want = -2;
  if (t.fails(op::copy, 2) || t.fails(op::copy, 3)) want = -3;
  EXPECT_EQ(status, want);
  if (want == 1) {
    EXPECT_EQ(read_copy(d), host_values(a));
  } else {
    EXPECT_EQ(d, nullptr);
  }
  expect_resend_works(a, &d);
  a.device_free(&d);
}

// A host array without storage: alloc 1 header, copy 1 header.
void cuarray_send_empty(trial& t) {
  cuarray<float> a;
  cuarray<float>* d = nullptr;
  int status = 0;
  t.call([&] { status = a._device_send_overwrite(&d); });
  EXPECT_EQ(status, t.faulted() ? -4 : 1);
  if (t.faulted()) {
    EXPECT_EQ(d, nullptr);
  } else {
    const raw_header h = read_header(d);
    EXPECT_EQ(h.length, 0);
    EXPECT_EQ(h.data, nullptr);
  }
  expect_resend_works(a, &d);
  a.device_free(&d);
}

// Same length: copy 1 reads the device header, copy 2 refreshes the elements in place. When
// the header cannot be read the copy is rebuilt instead (and that succeeds).
void cuarray_send_refresh(trial& t) {
  cuarray<float> a;
  fill_iota(a, 8, 0.0f);
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a.device_send(&d), 1);
  fill_iota(a, 8, 50.0f);
  int status = 0;
  t.call([&] { status = a.device_send(&d); });
  if (t.fails(op::copy, 2)) {
    EXPECT_EQ(status, -1);
    ASSERT_NE(d, nullptr) << "a failed refresh keeps the existing copy";
    EXPECT_EQ(read_copy(d).size(), 8u);
  } else {
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_copy(d), host_values(a));
  }
  expect_resend_works(a, &d);
  a.device_free(&d);
}

// Length changed: copy 1 reads the header, then the copy is rebuilt (copy 2 reads the header
// again while it is released, alloc 1 and 2, copies 3 and 4).
void cuarray_send_rebuild(trial& t) {
  cuarray<float> a;
  fill_iota(a, 8, 0.0f);
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a.device_send(&d), 1);
  fill_iota(a, 12, 7.0f);
  int status = 0;
  t.call([&] { status = a.device_send(&d); });
  int want = 1;
  if (t.fails(op::alloc, 1)) want = -1;
  if (t.fails(op::alloc, 2)) want = -2;
  if (t.fails(op::copy, 3) || t.fails(op::copy, 4)) want = -3;
  EXPECT_EQ(status, want);
  if (want == 1) {
    EXPECT_EQ(read_copy(d), host_values(a));
  } else {
    EXPECT_EQ(d, nullptr);
  }
  expect_resend_works(a, &d);
  a.device_free(&d);
}

// copy 1 reads the header to find the element storage.
void cuarray_device_free(trial& t) {
  cuarray<float> a;
  fill_iota(a, 8, 0.0f);
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
  t.call([&] { a.device_free(&d); });
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(host_values(a).size(), 8u) << "the host array is untouched";
}

// ---- device buffer reductions and fills -----------------------------------------------------

std::vector<float> ramp(int n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i);
  return v;
}

void dbuff_sum_row(trial& t) {
  device_buffer<float> b(std::vector<float>(1000, 1.0f));
  float sum = -1.0f;
  t.call([&] { sum = qelcuda::dbuff_sum(b.get(), 1000); });
  t.expect_line("qelcu::dbuff_sum error: ");
  if (!t.faulted()) {
    EXPECT_EQ(sum, 1000.0f);
  }
  if (t.fails(op::alloc) || t.fails(op::copy)) {
    EXPECT_EQ(sum, 0.0f);
  }
}

void dbuff_minmax_row(trial& t) {
  device_buffer<float> b(ramp(1000));
  float lo = -1.0f;
  float hi = -1.0f;
  t.call([&] { qelcuda::dbuff_minmax(b.get(), 1000, &lo, &hi); });
  t.expect_line("qelcu::dbuff_minmax error: ");
  if (!t.faulted()) {
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 999.0f);
  }
  if (t.fails(op::alloc) || t.fails(op::copy)) {
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 0.0f);
  }
}

void dbuff_setall_row(trial& t) {
  device_buffer<float> b(std::vector<float>(1000, -1.0f));
  t.call([&] { qelcuda::dbuff_setall(b.get(), 1000, 2.5f, 4, 64); });
  t.expect_line("qelcu::dbuff_setall error: ");
  EXPECT_EQ(b.read(), std::vector<float>(1000, t.faulted() ? -1.0f : 2.5f));
}

template <typename Seed>
void dpr_row(trial& t, void (*fill)(float*, int, Seed*, int, int), Seed start, const char* prefix) {
  const float sentinel = -3.0f;
  device_buffer<float> b(std::vector<float>(1000, sentinel));
  Seed seed = start;
  t.call([&] { fill(b.get(), 1000, &seed, 4, 64); });
  t.expect_line(prefix);
  const std::vector<float> v = b.read();
  if (t.faulted()) {
    EXPECT_EQ(v, std::vector<float>(1000, sentinel)) << "no kernel ran";
  } else {
    for (float x : v) ASSERT_NE(x, sentinel);
    EXPECT_NE(seed, start);
  }
}

void dpr32_row(trial& t) {
  dpr_row<std::int32_t>(t, qelcuda::dbuff_rand_dpr32, 15, "qelcu::dbuff_rand_dpr32 error: ");
}
void dpr32n_row(trial& t) {
  dpr_row<std::int32_t>(t, qelcuda::dbuff_rand_dpr32n, 15, "qelcu::dbuff_rand_dpr32 error: ");
}
void dpr64_row(trial& t) {
  dpr_row<std::int64_t>(t, qelcuda::dbuff_rand_dpr64, 15, "qelcu::dbuff_rand_dpr64 error: ");
}

// ---- device fills -----------------------------------------------------------------------

// n = 1000: one block of 128 threads, element e is the first draw of state e mod 128.
template <typename T, typename Fill, typename Draw>
void device_fill_row(trial& t, Fill fill, Draw draw, bool exact) {
  const int n = 1000;
  const int threads = 128;
  const T sentinel = T(-5);
  device_buffer<T> b(std::vector<T>(n, sentinel));
  const xs64ss_state start(77u);
  xs64ss_state st = start;
  int status = 0;
  t.call([&] { status = fill(b.get(), n, &st); });
  t.expect_line("dbuff_randf: cuda error ");
  EXPECT_EQ(status, t.faulted() ? qelcu_failure : qelcu_success);
  xs64ss_state after = start;
  qr::rand_state_increment(threads, &after);
  EXPECT_EQ(st, after) << "the caller's state moves on whatever happens on the device";
  const std::vector<T> v = b.read();
  if (t.faulted()) {
    EXPECT_EQ(v, std::vector<T>(n, sentinel)) << "nothing was launched";
    return;
  }
  std::vector<xs64ss_state> states(threads, start);
  for (int j = 0; j < threads; ++j) qr::rand_state_increment(j, &states[static_cast<std::size_t>(j)]);
  for (int e = 0; e < n; ++e) {
    const T want = draw(&states[static_cast<std::size_t>(e % threads)]);
    if (exact) {
      ASSERT_EQ(v[static_cast<std::size_t>(e)], want) << "element " << e;
    } else {
      ASSERT_TRUE(std::isfinite(static_cast<double>(v[static_cast<std::size_t>(e)]))) << e;
    }
  }
}

void dbuff_randf_row(trial& t) {
  device_fill_row<float>(t, int_count_fill<float>(qr::dbuff_randf), [](xs64ss_state* s) { return qr::randf(s); }, true);
}
void dbuff_rand_row(trial& t) {
  device_fill_row<double>(t, int_count_fill<double>(qr::dbuff_rand), [](xs64ss_state* s) { return qr::rand(s); }, true);
}
void dbuff_randnf_row(trial& t) {
  device_fill_row<float>(t, int_count_fill<float>(qr::dbuff_randnf), [](xs64ss_state* s) { return qr::randnf(s); }, false);
}
void dbuff_randn_row(trial& t) {
  device_fill_row<double>(t, int_count_fill<double>(qr::dbuff_randn), [](xs64ss_state* s) { return qr::randn(s); }, false);
}
void dbuff_randint_row(trial& t) {
  device_fill_row<int>(
      t, [](int* b, int n, xs64ss_state* s) { return qr::dbuff_randint(b, n, 0, 10, s); },
      [](xs64ss_state* s) { return qr::randint(0, 10, s); }, true);
}

// Counter-based device fills: one launch; element i is the draw at index first + i.
template <typename T, typename Fill, typename Draw>
void counter_fill_row(trial& t, const char* name, Fill fill, Draw draw) {
  const int n = 3000;
  const T sentinel = T(-9);
  const std::uint64_t key = 0x1234u;
  const std::uint64_t first = 10u;
  device_buffer<T> b(std::vector<T>(n, sentinel));
  int status = 0;
  t.call([&] { status = fill(b.get(), n, key, first); });
  t.expect_line(std::string(name) + ": cuda error ");
  EXPECT_EQ(status, t.faulted() ? qelcu_failure : qelcu_success);
  const std::vector<T> v = b.read();
  if (t.faulted()) {
    EXPECT_EQ(v, std::vector<T>(n, sentinel));
    return;
  }
  for (int i = 0; i < n; ++i) {
    const T want = draw(key, first + static_cast<std::uint64_t>(i));
    if (std::is_integral<T>::value) {
      ASSERT_EQ(v[static_cast<std::size_t>(i)], want) << i;
    } else {
      ASSERT_TRUE(std::isfinite(static_cast<double>(v[static_cast<std::size_t>(i)]))) << i;
    }
  }
}

void dbuff_randf_at_row(trial& t) {
  counter_fill_row<float>(t, "dbuff_randf_at", qr::dbuff_randf_at, qr::randf_at);
}
void dbuff_rand_at_row(trial& t) {
  counter_fill_row<double>(t, "dbuff_rand_at", qr::dbuff_rand_at, qr::rand_at);
}
void dbuff_randnf_at_row(trial& t) {
  counter_fill_row<float>(t, "dbuff_randnf_at", qr::dbuff_randnf_at, qr::randnf_at);
}
void dbuff_randn_at_row(trial& t) {
  counter_fill_row<double>(t, "dbuff_randn_at", qr::dbuff_randn_at, qr::randn_at);
}
void dbuff_randint_at_row(trial& t) {
  counter_fill_row<int>(
      t, "dbuff_randint_at",
      [](int* b, std::int64_t n, std::uint64_t k, std::uint64_t f) {
        return qr::dbuff_randint_at(b, n, -50, 50, k, f);
      },
      [](std::uint64_t k, std::uint64_t i) { return qr::randint_at(-50, 50, k, i); });
}

// ---- curarray -------------------------------------------------------------------------------
// The mirror lives on device 1 while the caller works on device 0, so every operation that
// switches must also give device 0 back after a failure.

// Builds the mirror of A on device 1 and comes back to device 0.
void mirror_on_device_1(curarray<int>& a) {
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(qelcuda::curarray_device_new(&a), qelcu_success);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// Built on the current device (1): allocs and copies for the length table, the three
// sub-arrays with storage, the address table and the header.
void curarray_device_new_row(trial& t) {
  curarray<int> a;
  make_ragged(a);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int status = 0;
  t.call([&] { status = qelcuda::curarray_device_new(&a); });
  EXPECT_EQ(current_device(), 1) << "the mirror is built where the caller is; no switch";
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  if (t.faulted()) {
    EXPECT_EQ(status, qelcu_failure);
    EXPECT_EQ(a.devptr, nullptr) << "no half-built mirror survives";
    for (int j = 0; j < kSubArrays; ++j) EXPECT_EQ(a.devarrayptr[j], nullptr) << j;
  } else {
    EXPECT_EQ(status, qelcu_success);
    EXPECT_EQ(a.device, 1);
    EXPECT_EQ(cpurt::test::live_blocks(1), 6u);
    EXPECT_EQ(mirror_contents(a), host_contents(a));
  }
  EXPECT_EQ(host_contents(a), (std::vector<std::vector<int>>{{}, {10}, {20, 21}, {30, 31, 32}}));
}

// Host changes since the mirror was built: sub-array 1 grows (a new device block), sub-array
// 2 is emptied (its block released), sub-array 3 changes in place.
void curarray_push_row(trial& t) {
  curarray<int> a;
  make_ragged(a);
  mirror_on_device_1(a);
  a.resize_array(1, 4);
  a.hostarrayptr[1][3] = 13;
  a.resize_array(2, 0);
  a.hostarrayptr[3][0] = -30;
  int status = 0;
  t.call([&] { status = qelcuda::curarray_push(&a); });
  EXPECT_EQ(current_device(), 0);
  t.expect_one_trap_line();
  if (!t.faulted()) {
    EXPECT_EQ(status, qelcu_success);
  }
  // Whatever failed, the next push brings the mirror up to date.
  const std::string again = qelcuda_test::capture_stdout([&] { qelcuda::curarray_push(&a); });
  EXPECT_EQ(again, "") << "a push after the failed one";
  EXPECT_EQ(mirror_contents(a), host_contents(a));
}

// The host was changed without a push; the pull gives it the mirror's contents back.
void curarray_pull_row(trial& t) {
  curarray<int> a;
  make_ragged(a);
  mirror_on_device_1(a);
  const auto mirrored = host_contents(a);
  a.hostarrayptr[3][1] = 99;
  a.resize_array(1, 5);
  int status = 0;
  t.call([&] { status = qelcuda::curarray_pull(&a); });
  EXPECT_EQ(current_device(), 0);
  t.expect_one_trap_line();
  if (!t.faulted()) {
    EXPECT_EQ(status, qelcu_success);
  }
  // Whatever failed, the next pull gives the host the mirror's contents.
  const std::string again = qelcuda_test::capture_stdout([&] { qelcuda::curarray_pull(&a); });
  EXPECT_EQ(again, "") << "a pull after the failed one";
  EXPECT_EQ(host_contents(a), mirrored);
}

// copy 1 reads the mirror header to find the device tables.
void curarray_device_delete_row(trial& t) {
  curarray<int> a;
  make_ragged(a);
  mirror_on_device_1(a);
  int status = 0;
  t.call([&] { status = qelcuda::curarray_device_delete(&a); });
  EXPECT_EQ(current_device(), 0);
  EXPECT_EQ(status, qelcu_success);
  EXPECT_EQ(a.devptr, nullptr);
  EXPECT_EQ(a.device, -1);
  EXPECT_EQ(t.out(), "");
}

// resize with a mirror releases the mirror first.
void curarray_resize_row(trial& t) {
  curarray<int> a;
  make_ragged(a);
  mirror_on_device_1(a);
  t.call([&] { a.resize(2); });
  EXPECT_EQ(current_device(), 0);
  EXPECT_EQ(a.devptr, nullptr);
  EXPECT_EQ(a.N, 2);
  EXPECT_EQ(t.out(), "");
}

void curarray_destructor_row(trial& t) {
  auto* a = new curarray<int>;
  make_ragged(*a);
  mirror_on_device_1(*a);
  t.call([&] { delete a; });
  EXPECT_EQ(current_device(), 0);
  EXPECT_EQ(t.out(), "");
}

// ---- the buffer tests of the test program -----------------------------------------------
// They write "../test_scripts/<file>" relative to the working directory: each run works in a
// fresh directory with a sibling test_scripts/.

class scratch_dir {
 public:
  scratch_dir() {
    char pattern[] = "/tmp/qelcuda-sweep-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    root_ = made != nullptr ? made : "/tmp";
    EXPECT_EQ(mkdir((root_ + "/run").c_str(), 0700), 0);
    EXPECT_EQ(mkdir((root_ + "/test_scripts").c_str(), 0700), 0);
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    previous_ = cwd;
    EXPECT_EQ(chdir((root_ + "/run").c_str()), 0);
  }
  ~scratch_dir() {
    EXPECT_EQ(chdir(previous_.c_str()), 0);
    for (const char* f : {"randf_array.bin", "randf_array2.bin", "randint_array.bin",
                          "randint_array2.bin"}) {
      std::remove((root_ + "/test_scripts/" + f).c_str());
    }
    rmdir((root_ + "/test_scripts").c_str());
    rmdir((root_ + "/run").c_str());
    rmdir(root_.c_str());
  }
  std::string file(const char* name) const { return root_ + "/test_scripts/" + name; }

 private:
  std::string root_;
  std::string previous_;
};

constexpr int kSide = 4096;
constexpr std::size_t kElements = static_cast<std::size_t>(kSide) * kSide;

// Reads a 4096 x 4096 record of 4-byte elements.
template <typename T>
std::vector<T> read_record(const std::string& path) {
  std::vector<T> values;
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return values;
  std::int32_t head[3] = {0, 0, 0};
  EXPECT_EQ(std::fread(head, sizeof head, 1, f), 1u);
  EXPECT_EQ(head[0], 2);
  EXPECT_EQ(head[1], kSide);
  EXPECT_EQ(head[2], kSide);
  values.resize(kElements);
  EXPECT_EQ(std::fread(values.data(), sizeof(T), kElements, f), kElements);
  EXPECT_EQ(std::fgetc(f), EOF) << "one record and nothing more";
  std::fclose(f);
  return values;
}

// Splits "<fill line>\n<timing line>\n" off OUT; checks the timing line's shape.
void expect_timing_line(const std::string& line, const char* fill) {
  const std::string head = std::string(fill) + " execution time: ";
  EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
  EXPECT_EQ(line.size() > 6 ? line.substr(line.size() - 6) : line, " msec\n") << line;
}

// A host buffer test calls no runtime function at all.
template <typename T>
void host_buffer_test(trial& t, void (*test)(), const char* fill, const char* file) {
  scratch_dir dir;
  t.call(test);
  expect_timing_line(t.out(), fill);
  const std::vector<T> v = read_record<T>(dir.file(file));
  ASSERT_EQ(v.size(), kElements);
  bool all_zero = true;
  for (T x : v) all_zero = all_zero && x == T(0);
  EXPECT_FALSE(all_zero) << "the record holds the fill";
}

// calls: alloc 1 the device buffer (by the test), alloc 2 the fill's states, copy 1 the
// states to the device, launch 1 the kernel, copy 2 the buffer back (by the test, which does
// not check it: the error stays pending for the next checkpoint).
template <typename T>
void device_buffer_test(trial& t, void (*test)(), const char* fill, const char* file) {
  scratch_dir dir;
  t.call(test);
  const bool copy_back = t.fails(op::copy, 2);
  std::string timing = t.out();
  if (t.faulted() && !copy_back) {
    const std::string line = "dbuff_randf: cuda error " + t.text() + "\n";
    ASSERT_EQ(t.out().compare(0, line.size(), line), 0) << t.out();
    timing = t.out().substr(line.size());
  }
  expect_timing_line(timing, fill);
  if (copy_back) {
    EXPECT_EQ(cudaGetLastError(), t.error()) << "an unchecked copy keeps its error pending";
  }
  const std::vector<T> v = read_record<T>(dir.file(file));
  ASSERT_EQ(v.size(), kElements);
  bool all_zero = true;
  for (T x : v) all_zero = all_zero && x == T(0);
  EXPECT_EQ(all_zero, t.faulted()) << "a failed test writes the zeroed host buffer";
}

void tests2_1_row(trial& t) {
  host_buffer_test<float>(t, qr::qelcurand_tests2_1, "hbuff_randf", "randf_array.bin");
}
void tests2_2_row(trial& t) {
  device_buffer_test<float>(t, qr::qelcurand_tests2_2, "dbuff_randf", "randf_array2.bin");
}
void tests2_3_row(trial& t) {
  host_buffer_test<int>(t, qr::qelcurand_tests2_3, "hbuff_randint", "randint_array.bin");
}
void tests2_4_row(trial& t) {
  device_buffer_test<int>(t, qr::qelcurand_tests2_4, "dbuff_randint", "randint_array2.bin");
}

// ---- the table ----------------------------------------------------------------------------

const row kRows[] = {
    {"cuarray_device_send_overwrite_new", report::status, false, 1, cuarray_send_new},
    {"cuarray_device_send_overwrite_replace", report::status, false, 1, cuarray_send_replace},
    {"cuarray_device_send_overwrite_empty", report::status, false, 1, cuarray_send_empty},
    {"cuarray_device_send_refresh", report::status, false, 1, cuarray_send_refresh},
    {"cuarray_device_send_rebuild", report::status, false, 1, cuarray_send_rebuild},
    {"cuarray_device_free", report::none, false, 1, cuarray_device_free},
    {"dbuff_sum", report::printed, true, 1, dbuff_sum_row},
    {"dbuff_minmax", report::printed, true, 1, dbuff_minmax_row},
    {"dbuff_setall", report::printed, true, 1, dbuff_setall_row},
    {"dbuff_rand_dpr32", report::printed, true, 1, dpr32_row},
    {"dbuff_rand_dpr32n", report::printed, true, 1, dpr32n_row},
    {"dbuff_rand_dpr64", report::printed, true, 1, dpr64_row},
    {"dbuff_randf", report::printed_status, true, 1, dbuff_randf_row},
    {"dbuff_rand", report::printed_status, true, 1, dbuff_rand_row},
    {"dbuff_randnf", report::printed_status, true, 1, dbuff_randnf_row},
    {"dbuff_randn", report::printed_status, true, 1, dbuff_randn_row},
    {"dbuff_randint", report::printed_status, true, 1, dbuff_randint_row},
    {"dbuff_randf_at", report::printed_status, true, 1, dbuff_randf_at_row},
    {"dbuff_rand_at", report::printed_status, true, 1, dbuff_rand_at_row},
    {"dbuff_randnf_at", report::printed_status, true, 1, dbuff_randnf_at_row},
    {"dbuff_randn_at", report::printed_status, true, 1, dbuff_randn_at_row},
    {"dbuff_randint_at", report::printed_status, true, 1, dbuff_randint_at_row},
    {"curarray_device_new", report::status, false, 2, curarray_device_new_row},
    {"curarray_push", report::errortrap, true, 2, curarray_push_row},
    {"curarray_pull", report::errortrap, true, 2, curarray_pull_row},
    {"curarray_device_delete", report::none, false, 2, curarray_device_delete_row},
    {"curarray_resize_with_mirror", report::none, false, 2, curarray_resize_row},
    {"curarray_destructor", report::none, false, 2, curarray_destructor_row},
    {"qelcurand_tests2_1", report::host, false, 1, tests2_1_row},
    {"qelcurand_tests2_2", report::program, false, 1, tests2_2_row},
    {"qelcurand_tests2_3", report::host, false, 1, tests2_3_row},
    {"qelcurand_tests2_4", report::program, false, 1, tests2_4_row},
};

// The errors injected for each kind of call (a launch fails both ways a launch can).
std::vector<cudaError_t> errors_for(op kind) {
  switch (kind) {
    case op::alloc: return {cudaErrorMemoryAllocation};
    case op::copy: return {cudaErrorInvalidValue};
    case op::launch: return {cudaErrorLaunchFailure, cudaErrorInvalidConfiguration};
  }
  return {};
}

std::string describe(const fault& f) {
  return std::string(kKindNames[kind_index(f.kind)]) + " #" + std::to_string(f.k) + " fails with " +
         cudaGetErrorName(f.error);
}

// Runs ROW once with F (or with no fault) on fresh objects and checks what must hold after
// every run: the injected call was made, nothing leaked, and an operation that takes the
// runtime's error left none pending.
op_counts run_once(const row& r, const fault* f) {
  const std::size_t before = cpurt::test::live_blocks();
  cudaGetLastError();
  trial t(f);
  r.body(t);
  EXPECT_TRUE(t.called()) << "the row never ran its operation";
  if (r.how == report::status || r.how == report::none) {
    EXPECT_EQ(t.out(), "") << "the operation prints nothing";
  }
  if (f != nullptr) {
    EXPECT_GE(t.used()[kind_index(f->kind)], f->k) << "the faulted call was never made";
  }
  EXPECT_EQ(cpurt::test::live_blocks(), before) << "device blocks left behind";
  EXPECT_EQ(current_device(), 0);
  const cudaError_t left = cudaGetLastError();
  if (r.takes_error) {
    EXPECT_EQ(left, cudaSuccess) << "the operation left an error pending";
  }
  cudaSetDevice(0);
  return t.used();
}

std::string count_line(const row& r, const op_counts& c, std::size_t faults) {
  auto plural = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return std::string(r.name) + ": " + plural(c[0], "alloc", "allocs") + ", " +
         plural(c[1], "copy", "copies") + ", " + plural(c[2], "launch", "launches") + " -> " +
         plural(faults, "fault", "faults") + " [" + report_name(r.how) + "]";
}

std::size_t fault_count(const op_counts& c) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kKinds; ++i) n += c[i] * errors_for(kKindOps[i]).size();
  return n;
}

bool set_devices(int count) {
  if (cpurt::test::device_count() == count) return true;
  if (cpurt::test::live_blocks() != 0) {
    ADD_FAILURE() << "device blocks are live; the device count cannot change";
    return false;
  }
  cpurt::test::set_device_count(count);
  return true;
}

class FaultSweep : public ::testing::TestWithParam<row> {
 protected:
  // The device count can only change while no device memory is live (cpurt aborts
  // otherwise), so a row that leaked leaves the count alone and the next one refuses to run.
  void SetUp() override { ASSERT_TRUE(set_devices(GetParam().devices)); }
  void TearDown() override { set_devices(1); }
};

TEST_P(FaultSweep, EveryRuntimeCallFailsOnce) {
  const row& r = GetParam();
  SCOPED_TRACE(r.name);
  op_counts counted{};
  {
    SCOPED_TRACE("counting run, no fault");
    counted = run_once(r, nullptr);
  }
  std::printf("%s\n", count_line(r, counted, fault_count(counted)).c_str());
  std::fflush(stdout);
  for (std::size_t i = 0; i < kKinds; ++i) {
    for (std::size_t k = 1; k <= counted[i]; ++k) {
      for (cudaError_t error : errors_for(kKindOps[i])) {
        const fault f{kKindOps[i], k, error};
        SCOPED_TRACE(describe(f));
        run_once(r, &f);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

std::string row_name(const ::testing::TestParamInfo<row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(kRows), row_name);

// Every row makes runtime calls, except the two host buffer tests, whose row shows that they
// make none; the table of counts is printed for the record.
TEST(FaultSweepTable, CountsOfEveryRow) {
  std::printf("%-40s %6s %6s %8s %6s  %s\n", "operation", "allocs", "copies", "launches",
              "faults", "report");
  std::size_t total = 0;
  for (const row& r : kRows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(set_devices(r.devices));
    const op_counts c = run_once(r, nullptr);
    ASSERT_TRUE(set_devices(1));
    const std::size_t faults = fault_count(c);
    total += faults;
    std::printf("%-40s %6zu %6zu %8zu %6zu  %s\n", r.name, c[0], c[1], c[2], faults,
                report_name(r.how));
    if (r.how == report::host) {
      EXPECT_EQ(faults, 0u) << "a host buffer test calls no runtime function";
    } else {
      EXPECT_GT(faults, 0u) << "the row's operation made no runtime call";
    }
  }
  std::printf("%zu faults in all\n", total);
}

}  // namespace

#endif  // !QELCUDA_BACKEND_CUDA
