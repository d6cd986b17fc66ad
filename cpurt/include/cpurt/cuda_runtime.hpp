// cpurt: a CPU stand-in for the subset of the CUDA runtime API that qelcuda uses.
//
// It exists so that every kernel and every device operation of the library runs, and is
// tested, on machines without a GPU. It is strict where a GPU is strict:
//
//  * Device memory lives in large reserved regions of address space, each block registered
//    per device with its size. Outside a copy or a kernel its pages are inaccessible, so
//    host code that reads or writes device memory directly faults, as it would on a GPU (the
//    guard, below).
//  * Overruns and underruns fault: each block ends where its pages end, its size rounded up
//    to 256 bytes, and a gap that never opens lies before and after its pages, as wide as
//    its pages, at least 64 KiB and at most 4 MiB. A kernel (or host code) that reads or
//    writes anywhere in that gap, the first byte past the rounded size as well as a whole row
//    of 2-D data past the end, faults. In the AddressSanitizer build the slack between the
//    exact size and that bound, and the unused front of the pages, are poisoned, so the
//    sanitizer reports the very first byte past the end (or before the start); elsewhere an
//    overrun into the slack, or an underrun into the front of the pages, goes unnoticed.
//  * Each emulated device has a memory size, as a GPU has: the value of the environment
//    variable CPURT_DEVICE_MEMORY (a byte count, or a number with a suffix K, M, G or T for
//    binary multiples, such as 512M), otherwise the smaller of 16 GiB and the machine's
//    physical memory. An allocation that would take a device's live bytes past it fails
//    with cudaErrorMemoryAllocation; cudaMemGetInfo reports it as the total and the size less
//    the live bytes as free.
//  * Resource limits give errors, never an abort: an allocation that cannot be placed (no
//    address space, or the bound cpurt keeps on its kernel mappings, three quarters of
//    vm.max_map_count, reached) fails with cudaErrorMemoryAllocation, and a free, a copy or a
//    launch always completes. Where the kernel has guard regions (Linux 6.13 and later) a
//    region is one mapping whatever the number of blocks; without them each block takes two,
//    so some 24,000 blocks can be live at the default limit of 65,530.
//  * Freed blocks are quarantined: cudaFree releases the pages but keeps the address range
//    reserved and inaccessible, so a kernel that uses a block after it was freed faults
//    instead of reading another block's data, and a copy naming it fails
//    (cudaErrorInvalidValue). The quarantine holds the last 4096 freed blocks and at most
//    4 GiB of their pages; older ranges leave it, oldest first, and may then be reused.
//    Quarantined blocks are not live: the live counts and capacities do not see them.
//  * A fault on device memory (an overrun, an underrun, a freed block, host code outside a
//    copy or a kernel) prints one line "cpurt: illegal address ..." telling which block it
//    met and how ("past the end of a device block", "before the start of a device block",
//    with the offset from the start of the block whose gaps it met), then dies as the fault
//    would have (a SIGSEGV handler, installed when device memory is first used, which hands
//    every fault on to the handler that was there before).
//  * What cpurt cannot catch: a kernel is host code running in the host's address space, so
//    a kernel that follows a host address (a host pointer stored in device memory, such as a
//    device array header whose data names host memory) reads and writes host memory where
//    a GPU would fault. The kernel's own stack, its arguments and the host's libraries are
//    host memory too, so host memory cannot be closed to kernels at a cost fit for tests;
//    only the pointer arguments of a launch are checked (below). Code that builds device
//    structures holding addresses is tested instead through cpurt::test::is_device_pointer.
//  * Copies check both sides: the device side of a copy must lie wholly inside one live
//    block, the host side must not touch any device block (live or quarantined), and the
//    kind must say which side is which. A null or unknown pointer, a range that overruns its
//    block, or a kind that contradicts the pointers gives cudaErrorInvalidValue; a kind
//    outside cudaMemcpyKind gives cudaErrorInvalidMemcpyDirection. A failed copy copies
//    nothing. A copy may touch blocks of any device (unified addressing); cudaMemcpy is
//    also where a failed kernel shows (below).
//  * cudaFree accepts null and the exact start of a live block, of any device; anything
//    else (an interior pointer, a host pointer, a block freed already) gives
//    cudaErrorInvalidValue and frees nothing.
//  * Launches are validated as the runtime validates them: zero blocks or threads, more
//    than 1024 threads per block, a block beyond (1024, 1024, 64) or a grid beyond
//    (2^31 - 1, 65535, 65535) give cudaErrorInvalidConfiguration and run nothing; more than
//    48 KiB of dynamic shared memory per block (a GPU without opt-in) gives
//    cudaErrorInvalidValue and runs nothing. A pointer argument that is neither null nor
//    inside (or one past the end of) a live block of the current device fails the launch
//    with cudaErrorIllegalAddress (what the kernel would meet on a GPU) and runs nothing. A
//    launch from inside a kernel gives cudaErrorNotSupported. The stream of a launch is not
//    checked here: every stream's work runs at once, in order.
//  * Errors are recorded per host thread: every failing call sets the calling thread's
//    last error, cudaGetLastError returns and clears it, cudaPeekAtLastError only reads.
//  * The current device is per host thread (0 in a new thread); several devices can be
//    emulated, each with its own memory, counts and capacity.
//
// How a grid runs: the kernel runs to completion inside the launch call, on a pool of host
// threads created once and sized to the machine (the launching thread takes part, and a
// grid of b blocks wakes at most b - 1 pool threads, so a one-block grid runs on the
// launching thread alone). Blocks are taken from a shared counter; a host thread runs one
// block at a time, and all of the block's logical threads: in turn (x fastest, then y, then
// z) while none waits, as fibers once one waits at a barrier or in a warp function, each
// then switching to the next that can run. Grids launched from several host threads at once
// run one after another. A child made by fork() runs its grids on the launching thread
// alone.
//
// What kernels may use (device_functions.hpp):
//  * threadIdx, blockIdx, blockDim, gridDim in three dimensions, and warpSize (32).
//  * __shared__ variables, one per block: they are the host thread's own (thread_local), so
//    they keep what the previous block on that host thread left; nothing may be assumed of
//    them at block start, as on a GPU. Dynamic shared memory of the launch's size through
//    QELCU_DYNAMIC_SHARED (qelcu_backend.hpp), likewise undefined at block start. cpurt
//    cannot know the size of the static __shared__ variables, so only the dynamic bytes are
//    held to the 48 KiB limit (nvcc counts the static ones when it compiles).
//  * __syncthreads, __syncthreads_count / _and / _or, __syncwarp, the fences
//    (__threadfence_block, __threadfence, __threadfence_system), and the warp functions
//    __shfl_sync, __shfl_up_sync, __shfl_down_sync, __shfl_xor_sync (width a power of two up
//    to 32), __ballot_sync, __any_sync, __all_sync and __activemask, with a GPU's results:
//    warps of 32 consecutive logical threads (x fastest), every lane named in the mask that
//    has not exited must make the same call with the same mask, the lanes of a partial last
//    warp count as exited; a shuffle whose source lane is outside its segment returns the
//    lane's own value (up, down; xor towards a later segment), an index is taken modulo the
//    width; a value read from a lane that does not take part (undefined on a GPU) has every
//    bit set. __activemask gives the lanes of the warp that have not exited.
//  * Kernel faults: a barrier that not every thread of the block reaches (a thread exits,
//    waits at another barrier or in a warp function) prints one line
//      cpurt: barrier not reached by every thread in block (x, y, z) of kernel NAME: WHY
//    and kills the process, as a fault on device memory does (the threads that wait cannot
//    be unwound); so do a warp function that lanes of its mask never join ("cpurt: warp
//    function not reached by every lane of its mask in block ..."), and one called against
//    its rules (a mask without the caller's lane, lanes of a mask in different calls, a bad
//    width: "cpurt: warp function called against its rules in block ..."). NAME is the
//    kernel's symbol, demangled (from the executable's symbol table where the dynamic
//    symbols do not have it), else its address.
//  * In the AddressSanitizer build __shared__ variables are plain statics, which the
//    sanitizer surrounds with redzones, and every grid runs its blocks one after another on
//    the launching thread (so a static is still one per block); the dynamic shared memory
//    beyond the launch's size is poisoned. A read or write outside a shared array is then
//    reported by the sanitizer. Fiber switches are announced to AddressSanitizer and
//    ThreadSanitizer.
//  * Atomics, the integer intrinsics, streams and events: see "Atomics, streams, and what
//    is refused" below; so are dynamic parallelism, textures and cooperative groups, which
//    are refused at compile time.
//
// cudaDeviceSynchronize only reports what the grids left behind: an exception that escapes
// a kernel body stops the grid (blocks not yet started are skipped; the other threads of its
// block stop where they are) and becomes
// cudaErrorLaunchFailure, left on the device as on a GPU and returned, once, by the next
// synchronising call (cudaDeviceSynchronize or cudaMemcpy) on that device from any host
// thread; that call also records it as its thread's last error.
//
// The guard: with memory protection keys (x86 Linux with PKU), device pages carry a key
// whose access each host thread enables only for the length of a copy or of its part of a
// grid, so a host access from any other thread faults even while a kernel runs. Without
// keys, the pages themselves are made inaccessible (mprotect): a grid opens every block for
// its length, a copy only the blocks it uses (every block, when the bound on mappings leaves
// no room to open one apart); there a host access while another thread runs a kernel (or
// copies the same block) goes unnoticed. The gaps never open. cpurt::test::guard_mode()
// tells which is in use.
//
// cudaMalloc with a byte count of 0 succeeds, stores a null pointer and registers nothing.
// Every other pointer it returns is 256-byte aligned (not page aligned: the block ends at
// the end of its pages). Fresh blocks are zeroed unless a fill byte is set
// (cpurt::test::set_fill_byte).
//
// The cpurt::test namespace at the end is for tests only: per-device counts of live blocks
// and bytes, the memory size of each device, the bound on kernel mappings, injected
// failures, a fill pattern for fresh blocks, the serial and shuffled scheduling modes, the
// guard mode, the quarantine's bounds and whether an address is device memory.
//
// Atomics, streams, and what is refused:
//
//  * Atomics (`atomicAdd`, `atomicSub`, `atomicExch`, `atomicMin`, `atomicMax`, `atomicInc`,
//    `atomicDec`, `atomicCAS`, `atomicAnd`, `atomicOr`, `atomicXor`, with the GPU's overloads
//    and their `_block` and `_system` forms) work on any memory a kernel reaches and are
//    real atomics of the host, relaxed as a GPU's are, since blocks run on several host
//    threads at once. The integer intrinsics (`__popc`, `__clz`, `__ffs`, `__brev`,
//    `__mul24`, `__mulhi`, `__umulhi`, their 64-bit forms) give the GPU's results for every
//    input; `__ldg` is a plain load. (cpurt/device_atomics.hpp)
//  * Streams and events: work on a stream runs at once, in order: every copy, set and
//    launch given to a stream is done inside the call that issues it, so nothing overlaps
//    and a query always finds the work done. Stream and event handles are checked against a
//    registry; a destroyed or unknown one gives cudaErrorInvalidResourceHandle.
//    (cpurt/streams.hpp)
//  * Refused at compile time, with one message naming cpurt and what to use instead:
//    textures and surfaces, cooperative launches and grid-wide synchronisation, cooperative
//    groups (`cooperative_groups.h`), dynamic parallelism (device-side launches and named
//    streams) and `cudaLaunchKernel` (cpurt/unsupported.hpp). A `<<< >>>` launch in a
//    source the host compiler reads stops the build's configuration with a message naming
//    the source and qelcuda::launch_kernel (qelcuda_backend_sources and, for users' own
//    projects, qelcuda_add_sources).
//  * A launch from inside a kernel gives cudaErrorNotSupported when it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

// The underlying type is fixed, so any int (a code from elsewhere) is a valid value.
enum cudaError : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

// Device attributes cudaDeviceGetAttribute answers; the values are the runtime's.
enum cudaDeviceAttr : int {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39
};

enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

// Built-in variables of the logical thread that the calling host thread is running.
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local uint3 blockIdx{0, 0, 0};
inline thread_local dim3 blockDim{1, 1, 1};
inline thread_local dim3 gridDim{1, 1, 1};

cudaError_t cudaMalloc(void** devptr, std::size_t size);
template <typename T>
inline cudaError_t cudaMalloc(T** devptr, std::size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devptr), size);
}
cudaError_t cudaFree(void* devptr);
// Free and total bytes of the current device's memory (see the memory size above); a null
// pointer gives cudaErrorInvalidValue.
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
// Sets COUNT bytes of device memory; counted (and injectable) as a copy.
cudaError_t cudaMemset(void* devptr, int value, std::size_t count);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int* count);
// Answers the attributes above for an emulated device: 1024 threads per block, warps of 32,
// 2048 threads per multiprocessor and the multiprocessor count set by
// cpurt::test::set_multiprocessor_count (30 unless set). Any other attribute, a null VALUE or
// a device that does not exist gives cudaErrorInvalidValue (cudaErrorInvalidDevice for the
// device).
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);

// Streams: work on any stream runs at once, in order, inside the call that issues it.
struct CUstream_st;
using cudaStream_t = CUstream_st*;

namespace cpurt {
namespace detail {

// Runs the logical threads of one block, whose built-ins are set, on the calling thread.
using block_body = void (*)(void* context, dim3 block);

// One logical thread of the kernel a launch context holds.
using thread_body = void (*)(void* context);

// Runs the BLOCK's logical threads on the calling host thread (in turn, as fibers once one
// of them waits at a barrier or in a warp function).
void run_threads(dim3 block, thread_body body, void* context);

struct launch_shape {
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes = 0;  // dynamic shared memory per block
  cudaStream_t stream = nullptr;
  const void* kernel = nullptr;  // for the names in fault lines
  bool serial = false;           // the blocks one after another on the launching thread
};

// Validates and runs a grid; records the outcome in the calling thread's error state.
// pointer_args lists the kernel's pointer arguments (null entries are fine).
cudaError_t run_grid(const launch_shape& shape, block_body body, void* context,
                     const void* const* pointer_args, std::size_t n_pointer_args);

// Object pointers are checked against the device's blocks; other arguments are not.
template <typename T>
inline const void* pointer_of(const T& value) {
  if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>) {
    return static_cast<const void*>(value);
  } else {
    return nullptr;
  }
}

template <typename Kernel, typename Tuple>
struct launch_context {
  Kernel kernel;
  Tuple params;
};

template <typename Context>
void run_thread(void* context) {
  auto* ctx = static_cast<Context*>(context);
  // Each logical thread gets its own copies of the arguments, as on a GPU.
  std::apply(ctx->kernel, ctx->params);
}

template <typename Context>
void run_block(void* context, dim3 block) {
  run_threads(block, &run_thread<Context>, context);
}

// Whether the calling translation unit keeps __shared__ variables as plain statics (see
// device_functions.hpp); its grids then run one block at a time.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool launches_serial = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool launches_serial = true;
#else
inline constexpr bool launches_serial = false;
#endif
#else
inline constexpr bool launches_serial = false;
#endif

}  // namespace detail

// Launches KERNEL on a GRID of BLOCK-sized blocks with SHARED_BYTES of dynamic shared memory
// per block, on STREAM; the arguments are converted to the kernel's parameter types first,
// as the <<< >>> syntax does. Returns the launch status, which is also recorded as the
// calling thread's last error when it is not cudaSuccess.
template <typename... Params, typename... Args>
cudaError_t launch(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                   void (*kernel)(Params...), Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "wrong number of kernel arguments");
  using tuple_type = std::tuple<std::decay_t<Params>...>;
  using context_type = detail::launch_context<void (*)(Params...), tuple_type>;
  context_type context{kernel, tuple_type(static_cast<std::decay_t<Params>>(std::forward<Args>(args))...)};
  const void* pointers[sizeof...(Params) + 1] = {};
  std::size_t i = 0;
  std::apply([&](const auto&... p) { ((pointers[i++] = detail::pointer_of(p)), ...); },
             context.params);
  detail::launch_shape shape;
  shape.grid = grid;
  shape.block = block;
  shape.shared_bytes = shared_bytes;
  shape.stream = stream;
  shape.kernel = reinterpret_cast<const void*>(kernel);
  shape.serial = detail::launches_serial;
  return detail::run_grid(shape, &detail::run_block<context_type>, &context, pointers,
                          sizeof...(Params));
}

// The same without dynamic shared memory, on the default stream.
template <typename... Params, typename... Args>
cudaError_t launch(dim3 grid, dim3 block, void (*kernel)(Params...), Args&&... args) {
  return launch(grid, block, 0, nullptr, kernel, std::forward<Args>(args)...);
}

// For tests only.
namespace test {

enum class op { alloc, copy, launch };

// Number of emulated devices (at least 1). Only while no device memory is live (the
// process is aborted otherwise); a thread whose device no longer exists falls back to 0.
void set_device_count(int count);
int device_count();

// Live device blocks and bytes (as requested) on DEVICE.
std::size_t live_blocks(int device);
std::size_t live_bytes(int device);
// Total over all devices.
std::size_t live_blocks();

// Whether [P, P + BYTES) lies wholly inside one live device block (of any device). BYTES 0
// counts as 1; a null P is not device memory.
bool is_device_pointer(const void* p, std::size_t bytes = 1);

// Whether the kernel offers guard regions (Linux 6.13 and later), which let the gaps around
// each block fault whatever the guard opens; without them the gaps are PROT_NONE and the
// guard opens each block apart. use_guard_regions(false) makes new blocks use PROT_NONE
// gaps even where guard regions exist (reset() turns them back on).
bool guard_regions_available();
void use_guard_regions(bool on);

// Freed blocks whose ranges are still held inaccessible, and whether P lies in the range
// (its gaps included) of one of them.
std::size_t quarantined_blocks();
bool is_quarantined(const void* p);
// Bounds of the quarantine: at most BLOCKS freed blocks and BYTES of their pages
// (4096 blocks and 4 GiB unless set; reset() restores them). Ranges beyond the bounds are
// released at once, oldest first; 0 blocks turns the quarantine off.
void set_quarantine_limit(std::size_t blocks, std::size_t bytes);

// The memory size of DEVICE: the bytes it may hold at once, which cudaMemGetInfo reports
// as its total; an allocation beyond it fails with cudaErrorMemoryAllocation. reset() (and
// set_device_count) restore the default (CPURT_DEVICE_MEMORY, or the smaller of 16 GiB and
// the physical memory).
void set_capacity(int device, std::size_t bytes);

// Kernel mappings cpurt's device memory may take now, and their bound: allocations that
// would pass it fail with cudaErrorMemoryAllocation. 0 restores the default, three
// quarters of vm.max_map_count (reset() does too).
std::size_t mappings();
void set_mapping_limit(std::size_t maps);

// Number of calls of kind OP made so far by any host thread (failed ones included).
std::size_t op_count(op kind);

// Makes the K-th next call of kind OP (K = 1: the very next one), counted over all host
// threads, fail with ERROR without doing anything; the error is also recorded as the
// calling thread's last error. One pending injection per kind; K = 0 disarms it.
void inject_failure(op kind, std::size_t k, cudaError_t error);
void clear_failures();

// Fills every fresh device block with BYTE (0..255); -1 leaves fresh blocks zeroed.
void set_fill_byte(int byte);

enum class schedule { pool, serial, shuffled };
// pool: blocks spread over the pool in counter order; serial: every block on the launching
// thread in order; shuffled: every block on the launching thread in a pseudo-random order
// drawn from SEED, to flush out kernels that depend on the order of blocks.
void set_schedule(schedule mode, unsigned seed = 0);

// Multiprocessor count every emulated device reports (at least 1; 30 by default, as a
// mid-range GPU), so that code sizing its grids by it can be tested at several counts.
void set_multiprocessor_count(int count);

// Number of host threads a grid runs on at most (the pool plus the launching thread).
int pool_threads();

// How device memory is kept from host code (see the guard, above).
enum class guard { keys, pages };
guard guard_mode();
bool guard_keys_available();
// Switches the guard; only while no device memory is live and no copy or grid runs.
// Returns false (and changes nothing) when that is not so or keys are not available.
bool set_guard_mode(guard mode);

// Every error code cpurt defines, in increasing order.
struct error_list {
  const cudaError_t* first;
  std::size_t count;
  const cudaError_t* begin() const { return first; }
  const cudaError_t* end() const { return first + count; }
  std::size_t size() const { return count; }
};
error_list defined_errors();

// Restores the defaults: one device (when no device memory is live), the default memory
// size of every device, the default bound on mappings, no injected failures, no fill
// pattern, pooled schedule, 30 multiprocessors, the best guard available (when no device memory is live), guard regions where available, the
// default quarantine bounds, no launch failure left on any device, the calling thread's
// device 0 and its last error cleared.
void reset();

}  // namespace test
}  // namespace cpurt

#include "device_functions.hpp"
#include "device_atomics.hpp"
#include "streams.hpp"
#include "unsupported.hpp"
