// Device memory: one private page mapping per block, registered with its device and size,
// the guard that keeps host code out of it outside copies and kernels, and the quarantine
// that keeps freed blocks out of reach.
//
// Layout of a mapping: the block sits against the end of its pages, its start 256-byte
// aligned (end - size rounded up to 256), and one guard page follows, so the first byte
// past the rounded size faults, in a kernel as in host code. The guard page is a guard
// region of the kernel (madvise MADV_GUARD_INSTALL) where it has them: it faults whatever
// the protection of the mapping, so the whole mapping is opened and closed as one range and
// adjacent mappings still go in one call. Without guard regions it is a PROT_NONE page that
// the guard never opens. In the sanitizer build the slack around the block (the front of
// its pages and the bytes between its size and the 256-byte bound) is poisoned, so the very
// first byte past the end is reported.
//
// The guard has two forms. With memory protection keys every block is tagged with one key
// at allocation and access is a per-thread register: opening access costs one
// user-space instruction and no system call, whatever the number or size of the blocks.
// Without keys the blocks' protection is flipped with mprotect when the first access in
// the process opens and when the last one closes; adjacent mappings are flipped by one
// call. Blocks stay in ordinary pages: huge pages would make the strided loops of kernels
// fall into a few cache sets (their physical addresses would be as regular as the virtual
// ones), which costs far more than they save.
//
// Quarantine: a freed block's mapping is replaced by an inaccessible reservation of the
// same range (its pages go back to the system), which stays until the quarantine holds more
// than its bound of blocks or bytes; the oldest leave first and only then is the range
// unmapped and free for reuse. A kernel that follows a freed address faults, a copy naming
// one is refused.
#include "state.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#if defined(__linux__) && defined(PKEY_DISABLE_ACCESS)
#define CPURT_HAVE_PKEYS 1
#else
#define CPURT_HAVE_PKEYS 0
#endif

#if defined(__SANITIZE_ADDRESS__)
#define CPURT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CPURT_ASAN 1
#endif
#endif
#ifndef CPURT_ASAN
#define CPURT_ASAN 0
#endif
#if CPURT_ASAN
#include <sanitizer/asan_interface.h>
#endif

#if defined(__linux__) && !defined(MADV_GUARD_INSTALL)
#define MADV_GUARD_INSTALL 102  // Linux 6.13 and later
#endif

namespace cpurt::detail {

namespace {

// A live block; the registry keys it by its start.
struct block {
  std::size_t size;      // bytes requested
  std::uintptr_t base;   // start of its mapping
  std::size_t mapped;    // bytes mapped, guard page included
  std::size_t span;      // bytes the guard opens and closes from BASE
  int device;
  int opens = 0;         // page guard: copies using this block now
};

// A freed block's range, kept inaccessible while it is in the quarantine.
struct freed_range {
  std::uintptr_t start;  // the block's start and size, for reports
  std::size_t size;
  std::size_t mapped;
};

constexpr std::size_t kDefaultQuarantineBlocks = 4096;
constexpr std::size_t kDefaultQuarantineBytes = std::size_t{4} << 30;

struct device_memory {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
};

struct registry {
  std::mutex mutex;
  std::map<std::uintptr_t, block> blocks;
  std::vector<device_memory> devices{1};
  std::map<std::uintptr_t, freed_range> freed;  // the quarantine, by mapping base
  std::deque<std::uintptr_t> freed_order;        // its bases, oldest first
  std::size_t freed_bytes = 0;                   // bytes mapped by the quarantine
  std::size_t quarantine_blocks = kDefaultQuarantineBlocks;
  std::size_t quarantine_bytes = kDefaultQuarantineBytes;
  int open_pages = 0;  // page guard: accesses to every block open in the whole process
  int key = -1;        // protection key of every block, -1 when keys are not available

  registry() {
#if CPURT_HAVE_PKEYS
    key = pkey_alloc(0, PKEY_DISABLE_ACCESS);
#endif
  }
};

void install_fault_reporter();

registry& reg() {
  static registry* r = [] {
    install_fault_reporter();
    return new registry;  // never destroyed: kernels may run during exit
  }();
  return *r;
}

std::atomic<int> g_guard{-1};  // test::guard, -1 until first chosen
std::atomic<int> g_fill_byte{-1};
thread_local int tl_key_depth = 0;

test::guard best_guard() { return reg().key >= 0 ? test::guard::keys : test::guard::pages; }

test::guard guard_now() {
  int g = g_guard.load(std::memory_order_acquire);
  if (g < 0) {
    int expected = -1;
    g_guard.compare_exchange_strong(expected, static_cast<int>(best_guard()));
    g = g_guard.load(std::memory_order_acquire);
  }
  return static_cast<test::guard>(g);
}

[[noreturn]] void fatal(const char* what) {
  std::perror(what);
  std::abort();
}

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void set_key_access(bool accessible) {
#if CPURT_HAVE_PKEYS
  if (pkey_set(reg().key, accessible ? 0 : PKEY_DISABLE_ACCESS) != 0) fatal("cpurt: pkey_set");
#else
  (void)accessible;
#endif
}

void protect_block(const block& b, bool accessible) {
  if (mprotect(reinterpret_cast<void*>(b.base), b.span,
               accessible ? (PROT_READ | PROT_WRITE) : PROT_NONE) != 0) {
    fatal("cpurt: mprotect");
  }
}

// Page guard: flips every block (when closing, every block no copy is using), one mprotect
// per run of adjacent mappings. Registry lock held.
void flip_pages(registry& r, bool accessible) {
  const int prot = accessible ? (PROT_READ | PROT_WRITE) : PROT_NONE;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  auto flush = [&] {
    if (end > start && mprotect(reinterpret_cast<void*>(start), end - start, prot) != 0) {
      fatal("cpurt: mprotect");
    }
  };
  for (const auto& entry : r.blocks) {
    const block& b = entry.second;
    if (!accessible && b.opens > 0) {
      flush();
      start = end = 0;
      continue;
    }
    if (b.base != end) {
      flush();
      start = b.base;
    }
    end = b.base + b.span;
  }
  flush();
}

// The block wholly holding [p, p + size) (size >= 1), or end(). Registry lock held.
std::map<std::uintptr_t, block>::const_iterator containing(const registry& r, const void* p,
                                                           std::size_t size) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  auto it = r.blocks.upper_bound(addr);
  if (it == r.blocks.begin()) return r.blocks.end();
  --it;
  const std::size_t offset = addr - it->first;
  if (offset >= it->second.size || size > it->second.size - offset) return r.blocks.end();
  return it;
}

// Whether [addr, addr + size) (size >= 1, no wrap) meets a mapping of the map M, whose
// entries are ordered by address and RANGE gives the [base, end) of an entry's mapping.
template <typename Map, typename Range>
bool meets_mapping(const Map& m, std::uintptr_t addr, std::size_t size, Range range) {
  auto it = m.upper_bound(addr);
  if (it != m.end() && range(*it).first < addr + size) return true;
  if (it == m.begin()) return false;
  --it;
  return addr < range(*it).second;
}

// Whether [p, p + size) meets any device mapping, live or in the quarantine. Registry lock
// held.
bool touches_device(const registry& r, const void* p, std::size_t size) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  if (size > std::numeric_limits<std::uintptr_t>::max() - addr) return true;
  using live = std::map<std::uintptr_t, block>::value_type;
  using freed = std::map<std::uintptr_t, freed_range>::value_type;
  return meets_mapping(r.blocks, addr, size,
                       [](const live& e) {
                         return std::make_pair(e.second.base, e.second.base + e.second.mapped);
                       }) ||
         meets_mapping(r.freed, addr, size, [](const freed& e) {
           return std::make_pair(e.first, e.first + e.second.mapped);
         });
}

void poison(std::uintptr_t from, std::uintptr_t to) {
#if CPURT_ASAN
  if (to > from) ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(from), to - from);
#else
  (void)from;
  (void)to;
#endif
}

void unpoison(std::uintptr_t from, std::uintptr_t to) {
#if CPURT_ASAN
  if (to > from) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(from), to - from);
#else
  (void)from;
  (void)to;
#endif
}

// Whether the kernel has guard regions (-1 until probed), and whether new blocks use them
// (tests may turn them off to exercise the PROT_NONE guard page).
std::atomic<int> g_guard_regions{-1};
std::atomic<bool> g_use_guard_regions{true};

bool guard_regions_available() {
  int known = g_guard_regions.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  const std::size_t page = page_size();
  void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return false;  // asked again by the next block
  known = madvise(p, page, MADV_GUARD_INSTALL) == 0 ? 1 : 0;
  munmap(p, page);
  g_guard_regions.store(known, std::memory_order_relaxed);
  return known == 1;
}

// Makes the last page of [base, base + mapped) fault for good. Returns the bytes the guard
// may open and close from BASE: all of them with a guard region, the pages before the
// guard page otherwise.
std::size_t install_guard_page(std::uintptr_t base, std::size_t mapped) {
  const std::size_t page = page_size();
  void* guard_page = reinterpret_cast<void*>(base + mapped - page);
  if (g_use_guard_regions.load(std::memory_order_relaxed) && guard_regions_available()) {
    if (madvise(guard_page, page, MADV_GUARD_INSTALL) != 0) fatal("cpurt: madvise");
    return mapped;
  }
  if (mprotect(guard_page, page, PROT_NONE) != 0) fatal("cpurt: mprotect");
  return mapped - page;
}

// A fresh anonymous mapping of MAPPED bytes (page aligned), or null.
void* map_block(std::size_t mapped) {
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void trim_quarantine(registry& r, std::vector<std::pair<std::uintptr_t, std::size_t>>& evicted);

// Moves the freed block B (started at START) into the quarantine: its range becomes an
// inaccessible reservation. Ranges the quarantine lets go are appended to EVICTED (to be
// unmapped once the lock is released). Registry lock held.
void quarantine(registry& r, std::uintptr_t start, const block& b,
                std::vector<std::pair<std::uintptr_t, std::size_t>>& evicted) {
  unpoison(b.base, b.base + b.mapped);
  if (mmap(reinterpret_cast<void*>(b.base), b.mapped, PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
    fatal("cpurt: mmap");
  }
  r.freed.emplace(b.base, freed_range{start, b.size, b.mapped});
  r.freed_order.push_back(b.base);
  r.freed_bytes += b.mapped;
  trim_quarantine(r, evicted);
}

// Lets the oldest ranges go until the quarantine is within its bounds. Registry lock held.
void trim_quarantine(registry& r, std::vector<std::pair<std::uintptr_t, std::size_t>>& evicted) {
  while (!r.freed_order.empty() &&
         (r.freed_order.size() > r.quarantine_blocks || r.freed_bytes > r.quarantine_bytes)) {
    auto it = r.freed.find(r.freed_order.front());
    r.freed_order.pop_front();
    evicted.emplace_back(it->first, it->second.mapped);
    r.freed_bytes -= it->second.mapped;
    r.freed.erase(it);
  }
}

void unmap_all(const std::vector<std::pair<std::uintptr_t, std::size_t>>& ranges) {
  for (const auto& [base, mapped] : ranges) munmap(reinterpret_cast<void*>(base), mapped);
}

bool within_capacity(const device_memory& d, std::size_t size) {
  return size <= d.capacity && d.bytes <= d.capacity - size;
}

// The fault reporter: a SIGSEGV on device memory is told in one line before the process
// dies of it; every fault is then handed on to the handler that was there before.
struct sigaction g_previous_segv;

// Writes the line that tells where ADDR lies, or nothing when it is not device memory.
// Registry lock held.
int describe_fault(const registry& r, std::uintptr_t addr, char* line, std::size_t size) {
  const char* what = nullptr;
  std::uintptr_t start = 0;
  std::size_t bytes = 0;
  auto it = r.blocks.upper_bound(addr);
  if (it != r.blocks.end() && it->second.base <= addr) {
    what = "before the start of a device block";
  } else if (it != r.blocks.begin()) {
    --it;
    if (addr < it->second.base + it->second.mapped) {
      what = addr - it->first < it->second.size
                 ? "a device block reached outside a copy or a kernel"
                 : "past the end of a device block";
    }
  }
  if (what != nullptr) {
    start = it->first;
    bytes = it->second.size;
  } else {
    auto f = r.freed.upper_bound(addr);
    if (f == r.freed.begin()) return 0;
    --f;
    if (addr >= f->first + f->second.mapped) return 0;
    what = "a freed device block";
    start = f->second.start;
    bytes = f->second.size;
  }
  const long long offset = static_cast<long long>(addr - start);
  return std::snprintf(line, size,
                       "cpurt: illegal address %p: %s (offset %lld in a block of %zu bytes at "
                       "%p), in %s\n",
                       reinterpret_cast<void*>(addr), what, offset, bytes,
                       reinterpret_cast<void*>(start), in_kernel() ? "a kernel" : "host code");
}

void report_fault(int sig, siginfo_t* info, void* context) {
  registry& r = reg();
  bool locked = false;
  for (int i = 0; i < 100000 && !(locked = r.mutex.try_lock()); ++i) sched_yield();
  if (locked) {
    char line[256];
    const int n = describe_fault(r, reinterpret_cast<std::uintptr_t>(info->si_addr), line,
                                 sizeof line);
    r.mutex.unlock();
    if (n > 0) {
      const ssize_t written = write(STDERR_FILENO, line, std::min<std::size_t>(n, sizeof line - 1));
      (void)written;
    }
  }
  const struct sigaction& previous = g_previous_segv;
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  } else {
    // A fault runs its access again and the default action ends the process; a signal that
    // was sent is sent again, to be delivered once this handler returns.
    signal(SIGSEGV, SIG_DFL);
    if (info->si_code <= 0) raise(sig);
  }
}

void install_fault_reporter() {
  struct sigaction action {};
  action.sa_sigaction = &report_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &g_previous_segv);
}

}  // namespace

device_access::device_access(const void* a, const void* b) : mode_(guard_now()) {
  if (mode_ == test::guard::keys) {
    if (tl_key_depth++ == 0) set_key_access(true);
    return;
  }
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  const void* wanted[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    if (wanted[i] == nullptr) continue;
    auto it = containing(r, wanted[i], 1);
    if (it == r.blocks.end()) continue;
    auto& blk = r.blocks.find(it->first)->second;
    if (blk.opens++ == 0 && r.open_pages == 0) protect_block(blk, true);
    bases_[i] = it->first;
  }
  only_blocks_ = true;
}

device_access::device_access() : mode_(guard_now()) {
  if (mode_ == test::guard::keys) {
    if (tl_key_depth++ == 0) set_key_access(true);
    return;
  }
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.open_pages++ == 0) flip_pages(r, true);
}

device_access::~device_access() {
  if (mode_ == test::guard::keys) {
    if (--tl_key_depth == 0) set_key_access(false);
    return;
  }
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!only_blocks_) {
    if (--r.open_pages == 0) flip_pages(r, false);
    return;
  }
  for (std::uintptr_t base : bases_) {
    if (base == 0) continue;
    auto it = r.blocks.find(base);
    if (it == r.blocks.end() || it->second.opens == 0) continue;  // freed during the copy
    if (--it->second.opens == 0 && r.open_pages == 0) protect_block(it->second, false);
  }
}

worker_access::worker_access(test::guard mode) : mode_(mode) {
  if (mode_ == test::guard::keys && tl_key_depth++ == 0) set_key_access(true);
}

worker_access::~worker_access() {
  if (mode_ == test::guard::keys && --tl_key_depth == 0) set_key_access(false);
}

bool pointers_on_device(const void* const* p, std::size_t n, int device) {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == nullptr) continue;
    const auto addr = reinterpret_cast<std::uintptr_t>(p[i]);
    auto it = r.blocks.upper_bound(addr);
    if (it == r.blocks.begin()) return false;
    --it;
    if (addr - it->first > it->second.size || it->second.device != device) return false;
  }
  return true;
}

void lock_registry() { reg().mutex.lock(); }
void unlock_registry() { reg().mutex.unlock(); }

void resize_devices(int count) {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.blocks.empty()) {
    std::fprintf(stderr, "cpurt: the device count cannot change while device memory is live\n");
    std::abort();
  }
  r.devices.assign(static_cast<std::size_t>(count), device_memory{});
}

void reset_memory_controls() {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& d : r.devices) d.capacity = std::numeric_limits<std::size_t>::max();
  g_fill_byte.store(-1);
  if (r.blocks.empty() && r.open_pages == 0) g_guard.store(static_cast<int>(best_guard()));
  r.quarantine_blocks = kDefaultQuarantineBlocks;
  r.quarantine_bytes = kDefaultQuarantineBytes;
  g_use_guard_regions.store(true);
}

}  // namespace cpurt::detail

using namespace cpurt::detail;

cudaError_t cudaMalloc(void** devptr, std::size_t size) {
  cudaError_t injected;
  if (count_and_check(cpurt::test::op::alloc, &injected)) return record(injected);
  if (devptr == nullptr) return record(cudaErrorInvalidValue);
  if (size == 0) {
    *devptr = nullptr;
    return cudaSuccess;
  }
  const int device = current_device();
  registry& r = reg();
  const std::size_t page = page_size();
  if (size > std::numeric_limits<std::size_t>::max() - 2 * page - 256) {
    return record(cudaErrorMemoryAllocation);
  }
  const std::size_t rounded = (size + 255) / 256 * 256;
  const std::size_t pages = (rounded + page - 1) / page * page;
  const std::size_t mapped = pages + page;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!within_capacity(r.devices[static_cast<std::size_t>(device)], size)) {
      return record(cudaErrorMemoryAllocation);
    }
  }
  void* p = map_block(mapped);
  if (p == nullptr) return record(cudaErrorMemoryAllocation);
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = base + pages - rounded;
  const std::size_t span = install_guard_page(base, mapped);
  const int byte = g_fill_byte.load();
  if (byte >= 0) std::memset(p, byte, pages);
  poison(base, start);
  poison(start + size, base + pages);
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    device_memory& d = r.devices[static_cast<std::size_t>(device)];
    if (!within_capacity(d, size)) {
      unpoison(base, base + pages);
      munmap(p, mapped);
      return record(cudaErrorMemoryAllocation);
    }
    if (guard_now() == cpurt::test::guard::keys) {
#if CPURT_HAVE_PKEYS
      if (pkey_mprotect(p, span, PROT_READ | PROT_WRITE, r.key) != 0) fatal("cpurt: pkey_mprotect");
#endif
    } else if (r.open_pages == 0 && mprotect(p, span, PROT_NONE) != 0) {
      fatal("cpurt: mprotect");
    }
    r.blocks.emplace(start, block{size, base, mapped, span, device});
    d.blocks += 1;
    d.bytes += size;
  }
  *devptr = reinterpret_cast<void*>(start);
  return cudaSuccess;
}

cudaError_t cudaFree(void* devptr) {
  if (devptr == nullptr) return cudaSuccess;
  registry& r = reg();
  std::vector<std::pair<std::uintptr_t, std::size_t>> evicted;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.blocks.find(reinterpret_cast<std::uintptr_t>(devptr));
    if (it == r.blocks.end()) return record(cudaErrorInvalidValue);
    const block b = it->second;
    r.blocks.erase(it);
    device_memory& d = r.devices[static_cast<std::size_t>(b.device)];
    d.blocks -= 1;
    d.bytes -= b.size;
    quarantine(r, reinterpret_cast<std::uintptr_t>(devptr), b, evicted);
  }
  unmap_all(evicted);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  cudaError_t injected;
  if (count_and_check(cpurt::test::op::copy, &injected)) return record(injected);
  const cudaError_t pending = take_pending(current_device());
  if (pending != cudaSuccess) return record(pending);
  switch (kind) {
    case cudaMemcpyHostToHost:
    case cudaMemcpyHostToDevice:
    case cudaMemcpyDeviceToHost:
    case cudaMemcpyDeviceToDevice:
    case cudaMemcpyDefault: break;
    default: return record(cudaErrorInvalidMemcpyDirection);
  }
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return record(cudaErrorInvalidValue);
  registry& r = reg();
  bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (kind == cudaMemcpyDefault) {
      dst_device = containing(r, dst, 1) != r.blocks.end();
      src_device = containing(r, src, 1) != r.blocks.end();
    }
    const bool dst_ok = dst_device ? containing(r, dst, count) != r.blocks.end()
                                   : !touches_device(r, dst, count);
    const bool src_ok = src_device ? containing(r, src, count) != r.blocks.end()
                                   : !touches_device(r, src, count);
    if (!dst_ok || !src_ok) return record(cudaErrorInvalidValue);
  }
  if (dst_device || src_device) {
    device_access access(dst_device ? dst : nullptr, src_device ? src : nullptr);
    std::memmove(dst, src, count);
  } else {
    std::memmove(dst, src, count);
  }
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devptr, int value, std::size_t count) {
  cudaError_t injected;
  if (count_and_check(cpurt::test::op::copy, &injected)) return record(injected);
  if (count == 0) return cudaSuccess;
  registry& r = reg();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (devptr == nullptr || containing(r, devptr, count) == r.blocks.end()) {
      return record(cudaErrorInvalidValue);
    }
  }
  device_access access(devptr, nullptr);
  std::memset(devptr, value, count);
  return cudaSuccess;
}

namespace cpurt::test {

std::size_t live_blocks(int device) {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (device < 0 || static_cast<std::size_t>(device) >= r.devices.size()) return 0;
  return r.devices[static_cast<std::size_t>(device)].blocks;
}

std::size_t live_bytes(int device) {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (device < 0 || static_cast<std::size_t>(device) >= r.devices.size()) return 0;
  return r.devices[static_cast<std::size_t>(device)].bytes;
}

std::size_t live_blocks() {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.blocks.size();
}

void set_capacity(int device, std::size_t bytes) {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (device < 0 || static_cast<std::size_t>(device) >= r.devices.size()) return;
  r.devices[static_cast<std::size_t>(device)].capacity = bytes;
}

bool is_device_pointer(const void* p, std::size_t bytes) {
  if (p == nullptr) return false;
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  return containing(r, p, bytes == 0 ? 1 : bytes) != r.blocks.end();
}

bool guard_regions_available() { return cpurt::detail::guard_regions_available(); }

void use_guard_regions(bool on) { g_use_guard_regions.store(on); }

std::size_t quarantined_blocks() {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.freed_order.size();
}

void set_quarantine_limit(std::size_t blocks, std::size_t bytes) {
  registry& r = reg();
  std::vector<std::pair<std::uintptr_t, std::size_t>> evicted;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.quarantine_blocks = blocks;
    r.quarantine_bytes = bytes;
    trim_quarantine(r, evicted);
  }
  unmap_all(evicted);
}

void set_fill_byte(int byte) { g_fill_byte.store(byte < 0 ? -1 : (byte & 0xFF)); }

guard guard_mode() { return guard_now(); }

bool guard_keys_available() { return reg().key >= 0; }

bool set_guard_mode(guard mode) {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.blocks.empty() || r.open_pages != 0) return false;
  if (mode == guard::keys && r.key < 0) return false;
  g_guard.store(static_cast<int>(mode));
  return true;
}

}  // namespace cpurt::test
