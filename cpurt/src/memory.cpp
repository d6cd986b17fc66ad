// Device memory: one private page mapping per block, registered with its device and size.
// Pages are inaccessible outside copies and kernels, so a host access of device memory
// faults as it would on a GPU.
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

namespace cpurt::detail {

std::atomic<int> fill_byte{-1};

namespace {

struct block {
  std::size_t size;    // bytes requested
  std::size_t mapped;  // bytes mapped (whole pages)
  int device;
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
  int open_sections = 0;
};

registry& reg() {
  static registry* r = new registry;  // never destroyed: kernels may run during exit
  return *r;
}

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void protect(std::uintptr_t base, const block& b, bool accessible) {
  if (mprotect(reinterpret_cast<void*>(base), b.mapped,
               accessible ? (PROT_READ | PROT_WRITE) : PROT_NONE) != 0) {
    std::perror("cpurt: mprotect");
    std::abort();
  }
}

// The block holding [p, p + size) under the registry lock, or end().
std::map<std::uintptr_t, block>::iterator lookup(registry& r, const void* p, std::size_t size) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  auto it = r.blocks.upper_bound(addr);
  if (it == r.blocks.begin()) return r.blocks.end();
  --it;
  const std::uintptr_t base = it->first;
  const std::size_t offset = addr - base;
  if (offset >= it->second.size || size > it->second.size - offset) return r.blocks.end();
  return it;
}

}  // namespace

void open_section() {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.open_sections++ == 0) {
    for (const auto& [base, b] : r.blocks) protect(base, b, true);
  }
}

void close_section() {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (--r.open_sections == 0) {
    for (const auto& [base, b] : r.blocks) protect(base, b, false);
  }
}

block_info find_block(const void* p, std::size_t size) {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = lookup(r, p, size);
  if (it == r.blocks.end()) return {false, -1};
  return {true, it->second.device};
}

bool is_device_memory(const void* p) { return find_block(p, 0).found; }

int memory_device_slots() {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  return static_cast<int>(r.devices.size());
}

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
  fill_byte.store(-1);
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
    device_memory& d = r.devices[static_cast<std::size_t>(device)];
    if (size > d.capacity || d.bytes > d.capacity - size) return record(cudaErrorMemoryAllocation);
  }
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return record(cudaErrorMemoryAllocation);
  const int byte = fill_byte.load();
  if (byte >= 0) std::memset(p, byte, mapped);
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  block b{size, mapped, device};
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    device_memory& d = r.devices[static_cast<std::size_t>(device)];
    if (size > d.capacity || d.bytes > d.capacity - size) {
      munmap(p, mapped);
      return record(cudaErrorMemoryAllocation);
    }
    if (r.open_sections == 0) protect(base, b, false);
    r.blocks.emplace(base, b);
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

namespace {

// Whether [p, p + count) may be used as the SIDE (true: device) of a copy.
bool side_ok(const void* p, std::size_t count, bool device) {
  if (p == nullptr) return false;
  if (device) return find_block(p, count).found;
  return !is_device_memory(p);
}

}  // namespace

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  cudaError_t injected;
  if (count_and_check(cpurt::test::op::copy, &injected)) return record(injected);
  const cudaError_t pending = take_pending(current_device());
  if (pending != cudaSuccess) return record(pending);
  if (count == 0) return cudaSuccess;
  bool dst_device = false;
  bool src_device = false;
  switch (kind) {
    case cudaMemcpyHostToHost: break;
    case cudaMemcpyHostToDevice: dst_device = true; break;
    case cudaMemcpyDeviceToHost: src_device = true; break;
    case cudaMemcpyDeviceToDevice: dst_device = src_device = true; break;
    case cudaMemcpyDefault:
      dst_device = is_device_memory(dst);
      src_device = is_device_memory(src);
      break;
    default: return record(cudaErrorInvalidMemcpyDirection);
  }
  if (!side_ok(dst, count, dst_device) || !side_ok(src, count, src_device)) {
    return record(cudaErrorInvalidValue);
  }
  if (dst_device || src_device) open_section();
  std::memmove(dst, src, count);
  if (dst_device || src_device) close_section();
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devptr, int value, std::size_t count) {
  cudaError_t injected;
  if (count_and_check(cpurt::test::op::copy, &injected)) return record(injected);
  if (count == 0) return cudaSuccess;
  if (!side_ok(devptr, count, true)) return record(cudaErrorInvalidValue);
  open_section();
  std::memset(devptr, value, count);
  close_section();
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

void set_fill_byte(int byte) { fill_byte.store(byte < 0 ? -1 : (byte & 0xFF)); }

}  // namespace cpurt::test
