// Device memory: blocks placed in large reserved regions of address space, registered with
// their device and size; each device's memory size; the guard that keeps host code out of
// the blocks outside copies and kernels; and the quarantine that keeps freed blocks out of
// reach.
//
// Layout. A region is one anonymous mapping of 1 GiB (more for a block that needs it). Each
// block takes a slot of a region: a gap, the block's pages, a gap. A gap is as wide as the
// block's pages, at least 64 KiB and at most 4 MiB, and never opens, so an access anywhere
// in it faults: an overrun by a row of 2-D data as well as by one byte past the pages. The
// block sits against the end of its pages, its start 256-byte aligned (end - size rounded up
// to 256). In the sanitizer build the slack of the pages (their front and the bytes between
// the size and the 256-byte bound) is poisoned, so the very first byte past the end is
// reported.
//
// A gap is closed in one of two ways. Where the kernel has guard regions (madvise
// MADV_GUARD_INSTALL) it is a guard region: it faults whatever the protection of the
// mapping, so a region stays one kernel mapping however many blocks it holds and opens and
// closes in one call. Without them the region is PROT_NONE and the pages of each block are
// opened inside it, which splits the mapping: each block costs two kernel mappings (its
// pages and the gap after them).
//
// Mappings. The kernel bounds the mappings of a process (vm.max_map_count, often 65,530).
// cpurt counts what its layout may take (one per region, two per block without guard
// regions, two per block the page guard opens on its own inside a region with guard
// regions) and keeps that count within a bound, three quarters of the system's limit unless
// a test sets it. An allocation that would pass it fails with cudaErrorMemoryAllocation; a
// copy whose block cannot be opened on its own opens every block, as a kernel does. No free,
// copy or launch needs a mapping the bound did not grant, and a system call that still fails
// there costs strictness (a range stays open or closed a little longer), never the process.
//
// The guard has two forms. With memory protection keys every region is tagged with one key
// and access is a per-thread register: opening access costs one user-space instruction and
// no system call, whatever the number or size of the blocks. Without keys the protection
// is flipped with mprotect when the first access in the process opens and when the last one
// closes: one call per region with guard regions, one per block without. Blocks stay in
// ordinary pages: huge pages would make the strided loops of kernels fall into a few cache
// sets (their physical addresses would be as regular as the virtual ones), which costs far
// more than they save.
//
// Quarantine: a freed block's pages go back to the system at once and its whole slot stays
// closed (a guard region, or PROT_NONE) while the block is in the quarantine, until the
// quarantine holds more than its bound of blocks or bytes; the oldest leave first and only
// then is the slot free space of its region, to be reused. A kernel that follows a freed
// address faults, a copy naming one is refused. A region that holds no slot any more is
// unmapped, unless it is the one new blocks of its kind go to.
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
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__linux__) && defined(PKEY_DISABLE_ACCESS)
#define CPURT_HAVE_PKEYS 1
#else
#define CPURT_HAVE_PKEYS 0
#endif

#include "sanitizers.hpp"
#if CPURT_ASAN
#include <sanitizer/asan_interface.h>
#endif

#if defined(__linux__) && !defined(MADV_GUARD_INSTALL)
#define MADV_GUARD_INSTALL 102  // Linux 6.13 and later
#endif
#if defined(__linux__) && !defined(MADV_GUARD_REMOVE)
#define MADV_GUARD_REMOVE 103
#endif

namespace cpurt::detail {

namespace {

constexpr std::size_t kRegionBytes = std::size_t{1} << 30;
constexpr std::size_t kMinGap = std::size_t{64} << 10;
constexpr std::size_t kMaxGap = std::size_t{4} << 20;
constexpr std::size_t kDefaultDeviceMemory = std::size_t{16} << 30;
constexpr int kReadWrite = PROT_READ | PROT_WRITE;

// A reserved range of address space holding slots of one kind: one guard mode, gaps of one
// form.
struct region {
  std::size_t bytes = 0;
  std::uintptr_t frontier = 0;  // slots have only ever been placed below it
  bool markers = false;         // gaps are guard regions (else PROT_NONE)
  test::guard mode = test::guard::keys;
  std::size_t slots = 0;                        // live and quarantined
  std::map<std::uintptr_t, std::size_t> free;   // free space below the frontier, by start
  std::multimap<std::size_t, std::uintptr_t> by_size;  // the same, by length
};

// A live block; the registry keys it by its start.
struct block {
  std::size_t size;         // bytes requested
  std::uintptr_t slot;      // its slot: gap, pages, gap
  std::size_t slot_bytes;
  std::uintptr_t pages;     // its pages (page aligned)
  std::size_t page_bytes;
  std::uintptr_t home;      // base of its region
  bool markers;             // its region's gaps are guard regions
  int device;
  int opens = 0;            // page guard: copies using this block now
};

// A freed block's slot, kept closed while it is in the quarantine.
struct freed_range {
  std::uintptr_t start;     // the block's start and size, for reports
  std::size_t size;
  std::size_t slot_bytes;
  std::size_t page_bytes;
  std::uintptr_t home;
};

constexpr std::size_t kDefaultQuarantineBlocks = 4096;
constexpr std::size_t kDefaultQuarantineBytes = std::size_t{4} << 30;

std::size_t default_device_memory();
std::size_t default_map_limit();

struct device_memory {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
  std::size_t capacity = default_device_memory();
};

struct registry {
  std::mutex mutex;
  std::map<std::uintptr_t, block> blocks;
  std::map<std::uintptr_t, region> regions;     // by base
  std::uintptr_t current[4] = {0, 0, 0, 0};     // the region new blocks of each kind go to
  std::vector<device_memory> devices{1};
  std::map<std::uintptr_t, freed_range> freed;  // the quarantine, by slot
  std::deque<std::uintptr_t> freed_order;       // its slots, oldest first
  std::size_t freed_bytes = 0;                  // pages the quarantined blocks held
  std::size_t quarantine_blocks = kDefaultQuarantineBlocks;
  std::size_t quarantine_bytes = kDefaultQuarantineBytes;
  std::size_t maps = 0;                         // kernel mappings the layout may take now
  std::size_t map_limit = default_map_limit();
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

// Parses a size in bytes, optionally with a binary suffix K, M, G or T; 0 when TEXT is not
// one (or is 0, or does not fit).
std::size_t parse_size(const char* text) {
  std::size_t value = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const auto digit = static_cast<std::size_t>(*p - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  int shift = 0;
  switch (*p) {
    case '\0': break;
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    default: return 0;
  }
  if (shift != 0 && *++p != '\0') return 0;
  if (value > (std::numeric_limits<std::size_t>::max() >> shift)) return 0;
  return value << shift;
}

// The memory size of a device: CPURT_DEVICE_MEMORY when it is a size, otherwise the
// smaller of 16 GiB and the machine's physical memory.
std::size_t default_device_memory() {
  if (const char* text = std::getenv("CPURT_DEVICE_MEMORY"); text != nullptr) {
    if (const std::size_t bytes = parse_size(text); bytes != 0) return bytes;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      std::fprintf(stderr,
                   "cpurt: CPURT_DEVICE_MEMORY=\"%s\" is not a size in bytes (digits, with K, M, "
                   "G or T for binary multiples); the default device memory size is used\n",
                   text);
    }
  }
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kDefaultDeviceMemory;
  const auto physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  return std::min(kDefaultDeviceMemory, physical);
}

// Three quarters of the system's bound on the mappings of a process; the rest is left to
// the libraries, heaps and thread stacks of the process.
std::size_t default_map_limit() {
  std::size_t limit = 65530;
  std::ifstream in("/proc/sys/vm/max_map_count");
  std::size_t read = 0;
  if (in >> read && read > 0) limit = read;
  return limit - limit / 4;
}

// Takes N mappings from the bound; false (taking nothing) when they are not left.
bool charge(registry& r, std::size_t n) {
  if (n > r.map_limit || r.maps > r.map_limit - n) return false;
  r.maps += n;
  return true;
}

void uncharge(registry& r, std::size_t n) { r.maps -= std::min(n, r.maps); }

void set_key_access(bool accessible) {
#if CPURT_HAVE_PKEYS
  if (pkey_set(reg().key, accessible ? 0 : PKEY_DISABLE_ACCESS) != 0) fatal("cpurt: pkey_set");
#else
  (void)accessible;
#endif
}

bool set_prot(std::uintptr_t start, std::size_t bytes, int prot) {
  return bytes == 0 || mprotect(reinterpret_cast<void*>(start), bytes, prot) == 0;
}

bool advise(std::uintptr_t start, std::size_t bytes, int advice) {
  return bytes == 0 || madvise(reinterpret_cast<void*>(start), bytes, advice) == 0;
}

// The blocks of the region at BASE, in address order. Registry lock held.
template <typename F>
void for_blocks_in(registry& r, std::uintptr_t base, const region& g, F f) {
  for (auto it = r.blocks.lower_bound(base); it != r.blocks.end() && it->first < base + g.bytes;
       ++it) {
    f(it->second);
  }
}

// Page guard: opens every block, or closes every block no copy is using. Registry lock
// held.
void flip_pages(registry& r, bool accessible) {
  for (auto& [base, g] : r.regions) {
    if (g.mode != test::guard::pages) continue;
    if (!accessible) {
      // The whole region but the pages copies hold open: one range per run.
      std::uintptr_t from = base;
      for_blocks_in(r, base, g, [&](const block& b) {
        if (b.opens == 0) return;
        set_prot(from, b.pages - from, PROT_NONE);
        from = b.pages + b.page_bytes;
      });
      set_prot(from, base + g.bytes - from, PROT_NONE);
      continue;
    }
    if (g.markers) {
      set_prot(base, g.bytes, kReadWrite);
      continue;
    }
    bool opened = true;
    for_blocks_in(r, base, g, [&](const block& b) {
      if (opened) opened = set_prot(b.pages, b.page_bytes, kReadWrite);
    });
    // Opening the region whole joins its mappings, which needs none: the gaps are open for
    // this once.
    if (!opened) set_prot(base, g.bytes, kReadWrite);
  }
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

// The region holding ADDR, or end(). Registry lock held.
std::map<std::uintptr_t, region>::const_iterator region_at(const registry& r,
                                                           std::uintptr_t addr) {
  auto it = r.regions.upper_bound(addr);
  if (it == r.regions.begin()) return r.regions.end();
  --it;
  return addr - it->first < it->second.bytes ? it : r.regions.end();
}

// Whether [p, p + size) meets any region of device memory. Registry lock held.
bool touches_device(const registry& r, const void* p, std::size_t size) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  if (size > std::numeric_limits<std::uintptr_t>::max() - addr) return true;
  auto it = r.regions.upper_bound(addr);
  if (it != r.regions.end() && it->first < addr + size) return true;
  if (it == r.regions.begin()) return false;
  --it;
  return addr - it->first < it->second.bytes;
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
// (tests may turn them off to exercise the PROT_NONE gaps).
std::atomic<int> g_guard_regions{-1};
std::atomic<bool> g_use_guard_regions{true};

bool guard_regions_available() {
  int known = g_guard_regions.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  const std::size_t page = page_size();
  void* p = mmap(nullptr, page, kReadWrite, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;  // asked again by the next block
  known = madvise(p, page, MADV_GUARD_INSTALL) == 0 ? 1 : 0;
  munmap(p, page);
  g_guard_regions.store(known, std::memory_order_relaxed);
  return known == 1;
}

int kind_of(test::guard mode, bool markers) {
  return (mode == test::guard::keys ? 0 : 2) + (markers ? 0 : 1);
}

void add_free(region& g, std::uintptr_t start, std::size_t bytes) {
  auto next = g.free.lower_bound(start);
  auto drop = [&g](std::map<std::uintptr_t, std::size_t>::iterator it) {
    auto [lo, hi] = g.by_size.equal_range(it->second);
    for (auto s = lo; s != hi; ++s) {
      if (s->second == it->first) {
        g.by_size.erase(s);
        break;
      }
    }
    return g.free.erase(it);
  };
  if (next != g.free.end() && start + bytes == next->first) {
    bytes += next->second;
    next = drop(next);
  }
  if (next != g.free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      bytes += prev->second;
      drop(prev);
    }
  }
  g.free.emplace(start, bytes);
  g.by_size.emplace(bytes, start);
}

// Takes BYTES of the smallest free range of G that holds them; 0 when none does.
std::uintptr_t take_free(region& g, std::size_t bytes) {
  auto s = g.by_size.lower_bound(bytes);
  if (s == g.by_size.end()) return 0;
  const std::uintptr_t start = s->second;
  const std::size_t length = s->first;
  g.by_size.erase(s);
  g.free.erase(start);
  if (length > bytes) add_free(g, start + bytes, length - bytes);
  return start;
}

// Where a new slot of BYTES goes. Registry lock held.
struct placement {
  std::uintptr_t home = 0;  // 0: no room
  std::uintptr_t slot = 0;
  bool fresh = false;       // taken from the frontier (no guard region is there yet)
  bool new_region = false;
};

// A new region of the kind, for a slot of at least SLOT bytes, made the kind's current
// one; 0 when it cannot be mapped or the bound on mappings is reached. Registry lock held.
std::uintptr_t new_region(registry& r, test::guard mode, bool markers, std::size_t slot) {
  const std::size_t bytes = std::max(kRegionBytes, slot);
  if (!charge(r, 1)) return 0;
  const int prot = markers && (mode == test::guard::keys || r.open_pages > 0) ? kReadWrite
                                                                                 : PROT_NONE;
  void* p = mmap(nullptr, bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    uncharge(r, 1);
    return 0;
  }
#if CPURT_HAVE_PKEYS
  if (markers && mode == test::guard::keys && pkey_mprotect(p, bytes, kReadWrite, r.key) != 0) {
    munmap(p, bytes);
    uncharge(r, 1);
    return 0;
  }
#endif
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  region g;
  g.bytes = bytes;
  g.frontier = base;
  g.markers = markers;
  g.mode = mode;
  r.regions.emplace(base, std::move(g));
  r.current[kind_of(mode, markers)] = base;
  return base;
}

placement place(registry& r, test::guard mode, bool markers, std::size_t slot) {
  placement at;
  for (auto& [base, g] : r.regions) {
    if (g.mode != mode || g.markers != markers) continue;
    if (const std::uintptr_t s = take_free(g, slot); s != 0) {
      at.home = base;
      at.slot = s;
      return at;
    }
  }
  const std::uintptr_t cur = r.current[kind_of(mode, markers)];
  if (auto it = r.regions.find(cur); it != r.regions.end()) {
    region& g = it->second;
    if (slot <= cur + g.bytes - g.frontier) {
      at.home = cur;
      at.slot = g.frontier;
      at.fresh = true;
      return at;
    }
  }
  if (const std::uintptr_t base = new_region(r, mode, markers, slot); base != 0) {
    at.home = base;
    at.slot = base;
    at.fresh = true;
    at.new_region = true;
  }
  return at;
}

// Gives SLOT of BYTES back to the free space of its region; a region left with no slot
// leaves the registry (to be unmapped once the lock is released) unless new blocks of its
// kind go to it. Registry lock held.
void release_slot(registry& r, std::uintptr_t home, std::uintptr_t slot, std::size_t bytes,
                  std::vector<std::pair<std::uintptr_t, std::size_t>>& unmap) {
  auto it = r.regions.find(home);
  if (it == r.regions.end()) return;
  region& g = it->second;
  add_free(g, slot, bytes);
  if (--g.slots > 0 || r.current[kind_of(g.mode, g.markers)] == home) return;
  unmap.emplace_back(home, g.bytes);
  r.regions.erase(it);
  uncharge(r, 1);
}

// Lets the oldest slots go until the quarantine is within its bounds. Registry lock held.
void trim_quarantine(registry& r, std::vector<std::pair<std::uintptr_t, std::size_t>>& unmap) {
  while (!r.freed_order.empty() &&
         (r.freed_order.size() > r.quarantine_blocks || r.freed_bytes > r.quarantine_bytes)) {
    auto it = r.freed.find(r.freed_order.front());
    r.freed_order.pop_front();
    r.freed_bytes -= it->second.page_bytes;
    const freed_range f = it->second;
    const std::uintptr_t slot = it->first;
    r.freed.erase(it);
    release_slot(r, f.home, slot, f.slot_bytes, unmap);
  }
}

// Closes the pages of the freed block B for good and gives them back to the system; its
// slot enters the quarantine. Registry lock held.
void quarantine(registry& r, std::uintptr_t start, const block& b,
                std::vector<std::pair<std::uintptr_t, std::size_t>>& unmap) {
  unpoison(b.pages, b.pages + b.page_bytes);
  if (b.markers) {
    // A guard region drops the pages it covers.
    if (!advise(b.pages, b.page_bytes, MADV_GUARD_INSTALL)) {
      advise(b.pages, b.page_bytes, MADV_DONTNEED);
    }
  } else {
    // A fresh PROT_NONE mapping in the pages' place drops them and joins the gaps around.
    if (mmap(reinterpret_cast<void*>(b.pages), b.page_bytes, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
      advise(b.pages, b.page_bytes, MADV_DONTNEED);
#if CPURT_HAVE_PKEYS
      pkey_mprotect(reinterpret_cast<void*>(b.pages), b.page_bytes, PROT_NONE, 0);
#else
      set_prot(b.pages, b.page_bytes, PROT_NONE);
#endif
    }
    uncharge(r, 2);
  }
  r.freed.emplace(b.slot, freed_range{start, b.size, b.slot_bytes, b.page_bytes, b.home});
  r.freed_order.push_back(b.slot);
  r.freed_bytes += b.page_bytes;
  trim_quarantine(r, unmap);
}

void unmap_all(const std::vector<std::pair<std::uintptr_t, std::size_t>>& ranges) {
  for (const auto& [base, bytes] : ranges) munmap(reinterpret_cast<void*>(base), bytes);
}

bool within_capacity(const device_memory& d, std::size_t size) {
  return size <= d.capacity && d.bytes <= d.capacity - size;
}

// The fault reporter: a SIGSEGV on device memory is told in one line before the process
// dies of it; every fault is then handed on to the handler that was there before.
struct sigaction g_previous_segv;

// Writes the line that tells where ADDR lies, or nothing when it is not device memory. A
// slot belongs to its block: an address in the gap before a block is an underrun of that
// block, one in the gap after it an overrun. Registry lock held.
int describe_fault(const registry& r, std::uintptr_t addr, char* line, std::size_t size) {
  const char* what = nullptr;
  std::uintptr_t start = 0;
  std::size_t bytes = 0;
  auto it = r.blocks.upper_bound(addr);
  if (it != r.blocks.end() && it->second.slot <= addr) {
    what = "before the start of a device block";
  } else if (it != r.blocks.begin()) {
    --it;
    if (addr < it->second.slot + it->second.slot_bytes) {
      what = addr - it->first < it->second.size
                 ? "a device block reached outside a copy or a kernel"
                 : "past the end of a device block";
    }
  }
  if (what != nullptr) {
    start = it->first;
    bytes = it->second.size;
  } else if (auto f = r.freed.upper_bound(addr);
             f != r.freed.begin() && addr < std::prev(f)->first + std::prev(f)->second.slot_bytes) {
    --f;
    what = "a freed device block";
    start = f->second.start;
    bytes = f->second.size;
  } else if (region_at(r, addr) != r.regions.end()) {
    return std::snprintf(line, size,
                         "cpurt: illegal address %p: device memory that no block holds, in %s\n",
                         reinterpret_cast<void*>(addr), in_kernel() ? "a kernel" : "host code");
  } else {
    return 0;
  }
  const long long offset = addr >= start ? static_cast<long long>(addr - start)
                                         : -static_cast<long long>(start - addr);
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
  only_blocks_ = true;
  const void* wanted[2] = {a, b};
  block* found[2] = {nullptr, nullptr};
  std::size_t needed = 0;  // mappings the blocks take when opened on their own
  for (int i = 0; i < 2; ++i) {
    if (wanted[i] == nullptr) continue;
    auto it = containing(r, wanted[i], 1);
    if (it == r.blocks.end()) continue;
    found[i] = &r.blocks.find(it->first)->second;
    bases_[i] = it->first;
    if (found[i]->markers && found[i]->opens == 0 && (i == 0 || found[i] != found[0])) {
      needed += 2;
    }
  }
  if (!charge(r, needed)) {
    // Opening every block splits no mapping.
    bases_[0] = bases_[1] = 0;
    wide_ = true;
    if (r.open_pages++ == 0) flip_pages(r, true);
    return;
  }
  bool opened = true;
  for (block* blk : found) {
    if (blk == nullptr) continue;
    if (blk->opens++ == 0 && r.open_pages == 0) {
      opened = set_prot(blk->pages, blk->page_bytes, kReadWrite) && opened;
    }
  }
  if (!opened) {
    wide_ = true;
    if (r.open_pages++ == 0) flip_pages(r, true);
  }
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
    block& blk = it->second;
    if (--blk.opens > 0) continue;
    if (blk.markers) uncharge(r, 2);
    if (r.open_pages == 0) set_prot(blk.pages, blk.page_bytes, PROT_NONE);
  }
  if (wide_ && --r.open_pages == 0) flip_pages(r, false);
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
  const std::size_t memory = default_device_memory();
  const std::size_t map_limit = default_map_limit();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& d : r.devices) d.capacity = memory;
  g_fill_byte.store(-1);
  if (r.blocks.empty() && r.open_pages == 0) g_guard.store(static_cast<int>(best_guard()));
  r.quarantine_blocks = kDefaultQuarantineBlocks;
  r.quarantine_bytes = kDefaultQuarantineBytes;
  r.map_limit = map_limit;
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
  if (size > std::numeric_limits<std::size_t>::max() / 4 - 2 * kMaxGap) {
    return record(cudaErrorMemoryAllocation);
  }
  const std::size_t rounded = (size + 255) / 256 * 256;
  const std::size_t page_bytes = (rounded + page - 1) / page * page;
  const std::size_t gap = std::clamp(page_bytes, kMinGap, kMaxGap);
  const std::size_t slot_bytes = gap + page_bytes + gap;
  const bool markers = g_use_guard_regions.load(std::memory_order_relaxed) &&
                       guard_regions_available();
  std::uintptr_t pages = 0;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    const cpurt::test::guard mode = guard_now();
    device_memory& d = r.devices[static_cast<std::size_t>(device)];
    if (!within_capacity(d, size)) return record(cudaErrorMemoryAllocation);
    // Without guard regions the pages and the gap after them are two mappings of their own.
    if (!markers && !charge(r, 2)) return record(cudaErrorMemoryAllocation);
    const placement at = place(r, mode, markers, slot_bytes);
    region* g = at.home == 0 ? nullptr : &r.regions.find(at.home)->second;
    pages = at.slot + gap;
    bool ready = g != nullptr;
    if (ready && markers) {
      // Free space is all guard region; a fresh slot needs its gaps made so.
      ready = at.fresh ? advise(at.slot, gap, MADV_GUARD_INSTALL) &&
                             advise(pages + page_bytes, gap, MADV_GUARD_INSTALL)
                       : advise(pages, page_bytes, MADV_GUARD_REMOVE);
    } else if (ready) {
#if CPURT_HAVE_PKEYS
      if (mode == cpurt::test::guard::keys) {
        ready = pkey_mprotect(reinterpret_cast<void*>(pages), page_bytes, kReadWrite, r.key) == 0;
      }
#endif
      if (mode == cpurt::test::guard::pages && r.open_pages > 0) {
        ready = set_prot(pages, page_bytes, kReadWrite);
      }
    }
    if (!ready) {
      if (!markers) uncharge(r, 2);
      if (g != nullptr && !at.fresh) add_free(*g, at.slot, slot_bytes);
      return record(cudaErrorMemoryAllocation);
    }
    if (at.fresh) g->frontier = at.slot + slot_bytes;
    g->slots += 1;
    const std::uintptr_t start = pages + page_bytes - rounded;
    r.blocks.emplace(start, block{size, at.slot, slot_bytes, pages, page_bytes, at.home, markers,
                                  device});
    d.blocks += 1;
    d.bytes += size;
  }
  const std::uintptr_t start = pages + page_bytes - rounded;
  if (const int byte = g_fill_byte.load(); byte >= 0) {
    device_access access(reinterpret_cast<void*>(start), nullptr);
    std::memset(reinterpret_cast<void*>(pages), byte, page_bytes);
  }
  poison(pages, start);
  poison(start + size, pages + page_bytes);
  *devptr = reinterpret_cast<void*>(start);
  return cudaSuccess;
}

cudaError_t cudaFree(void* devptr) {
  if (devptr == nullptr) return cudaSuccess;
  registry& r = reg();
  std::vector<std::pair<std::uintptr_t, std::size_t>> unmap;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.blocks.find(reinterpret_cast<std::uintptr_t>(devptr));
    if (it == r.blocks.end()) return record(cudaErrorInvalidValue);
    const block b = it->second;
    r.blocks.erase(it);
    if (b.markers && b.opens > 0) uncharge(r, 2);
    device_memory& d = r.devices[static_cast<std::size_t>(b.device)];
    d.blocks -= 1;
    d.bytes -= b.size;
    quarantine(r, reinterpret_cast<std::uintptr_t>(devptr), b, unmap);
  }
  unmap_all(unmap);
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
  if (free == nullptr || total == nullptr) return record(cudaErrorInvalidValue);
  const int device = current_device();
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  const device_memory& d = r.devices[static_cast<std::size_t>(device)];
  *total = d.capacity;
  *free = d.capacity > d.bytes ? d.capacity - d.bytes : 0;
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

bool is_quarantined(const void* p) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto f = r.freed.upper_bound(addr);
  if (f == r.freed.begin()) return false;
  --f;
  return addr - f->first < f->second.slot_bytes;
}

void set_quarantine_limit(std::size_t blocks, std::size_t bytes) {
  registry& r = reg();
  std::vector<std::pair<std::uintptr_t, std::size_t>> unmap;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.quarantine_blocks = blocks;
    r.quarantine_bytes = bytes;
    trim_quarantine(r, unmap);
  }
  unmap_all(unmap);
}

std::size_t mappings() {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.maps;
}

void set_mapping_limit(std::size_t maps) {
  registry& r = reg();
  const std::size_t limit = maps == 0 ? default_map_limit() : maps;
  std::lock_guard<std::mutex> lock(r.mutex);
  r.map_limit = limit;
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
