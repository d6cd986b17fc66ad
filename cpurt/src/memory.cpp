// Device memory: one private page mapping per block, registered with its device and size,
// and the guard that keeps host code out of it outside copies and kernels.
//
// The guard has two forms. With memory protection keys every block is tagged with one key
// at allocation and access is a per-thread register: opening access costs one
// user-space instruction and no system call, whatever the number or size of the blocks.
// Without keys the blocks' protection is flipped with mprotect when the first access in
// the process opens and when the last one closes; adjacent mappings are flipped by one
// call. Blocks stay in ordinary pages: huge pages would make the strided loops of kernels
// fall into a few cache sets (their physical addresses would be as regular as the virtual
// ones), which costs far more than they save.
#include "state.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#if defined(__linux__) && defined(PKEY_DISABLE_ACCESS)
#define CPURT_HAVE_PKEYS 1
#else
#define CPURT_HAVE_PKEYS 0
#endif

namespace cpurt::detail {

namespace {

struct block {
  std::size_t size;    // bytes requested
  std::size_t mapped;  // bytes mapped (whole pages)
  int device;
  int opens = 0;       // page guard: copies using this block now
};

struct device_memory {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
};

struct registry {
  std::mutex mutex;
  std::map<std::uintptr_t, block> blocks;
  std::vector<device_memory> devices{1};
  int open_pages = 0;  // page guard: accesses to every block open in the whole process
  int key = -1;        // protection key of every block, -1 when keys are not available

  registry() {
#if CPURT_HAVE_PKEYS
    key = pkey_alloc(0, PKEY_DISABLE_ACCESS);
#endif
  }
};

registry& reg() {
  static registry* r = new registry;  // never destroyed: kernels may run during exit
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

void protect_block(std::uintptr_t base, const block& b, bool accessible) {
  if (mprotect(reinterpret_cast<void*>(base), b.mapped,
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
  for (const auto& [base, b] : r.blocks) {
    if (!accessible && b.opens > 0) {
      flush();
      start = end = 0;
      continue;
    }
    if (base != end) {
      flush();
      start = base;
    }
    end = base + b.mapped;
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

// Whether [p, p + size) meets any device mapping. Registry lock held.
bool touches_device(const registry& r, const void* p, std::size_t size) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  if (size > std::numeric_limits<std::uintptr_t>::max() - addr) return true;
  auto it = r.blocks.upper_bound(addr);
  if (it != r.blocks.end() && it->first < addr + size) return true;
  if (it == r.blocks.begin()) return false;
  --it;
  return addr - it->first < it->second.mapped;
}

// A fresh anonymous mapping of MAPPED bytes (page aligned), or null.
void* map_block(std::size_t mapped) {
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool within_capacity(const device_memory& d, std::size_t size) {
  return size <= d.capacity && d.bytes <= d.capacity - size;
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
    if (blk.opens++ == 0 && r.open_pages == 0) protect_block(it->first, blk, true);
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
    if (--it->second.opens == 0 && r.open_pages == 0) protect_block(base, it->second, false);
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
  if (size > std::numeric_limits<std::size_t>::max() - page) return record(cudaErrorMemoryAllocation);
  const std::size_t mapped = (size + page - 1) / page * page;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!within_capacity(r.devices[static_cast<std::size_t>(device)], size)) {
      return record(cudaErrorMemoryAllocation);
    }
  }
  void* p = map_block(mapped);
  if (p == nullptr) return record(cudaErrorMemoryAllocation);
  const int byte = g_fill_byte.load();
  if (byte >= 0) std::memset(p, byte, mapped);
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    device_memory& d = r.devices[static_cast<std::size_t>(device)];
    if (!within_capacity(d, size)) {
      munmap(p, mapped);
      return record(cudaErrorMemoryAllocation);
    }
    if (guard_now() == cpurt::test::guard::keys) {
#if CPURT_HAVE_PKEYS
      if (pkey_mprotect(p, mapped, PROT_READ | PROT_WRITE, r.key) != 0) fatal("cpurt: pkey_mprotect");
#endif
    } else if (r.open_pages == 0 && mprotect(p, mapped, PROT_NONE) != 0) {
      fatal("cpurt: mprotect");
    }
    r.blocks.emplace(base, block{size, mapped, device});
    d.blocks += 1;
    d.bytes += size;
  }
  *devptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devptr) {
  if (devptr == nullptr) return cudaSuccess;
  registry& r = reg();
  block b{};
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.blocks.find(reinterpret_cast<std::uintptr_t>(devptr));
    if (it == r.blocks.end()) return record(cudaErrorInvalidValue);
    b = it->second;
    r.blocks.erase(it);
    device_memory& d = r.devices[static_cast<std::size_t>(b.device)];
    d.blocks -= 1;
    d.bytes -= b.size;
  }
  munmap(devptr, b.mapped);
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
