// Streams and events: a registry of live handles. Work on a stream runs inside the call
// that issues it, so a stream holds no queue; an event holds the time of its last recording.
//
// Handles are numbers, not addresses: each new stream or event takes the next value of one
// counter shared by both kinds, so a handle is never reused and never names both kinds, and
// a stale or forged handle finds nothing in the registry instead of freed memory.
#include "state.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace cpurt::detail {

namespace {

using clock_type = std::chrono::steady_clock;

struct stream_record {
  int device;
  unsigned flags;
};

struct event_record {
  int device;
  unsigned flags;
  bool recorded = false;
  clock_type::time_point when{};
};

// Values 0 to 4 are the null stream's spellings and the device-side named streams; handles
// start well above them.
constexpr std::uintptr_t kHandleStep = 16;

struct registry {
  std::mutex mutex;
  std::uintptr_t next = 1;
  std::unordered_map<std::uintptr_t, stream_record> streams;
  std::unordered_map<std::uintptr_t, event_record> events;

  std::uintptr_t new_handle() { return kHandleStep * next++; }
};

registry& handles() {
  static auto* r = new registry;  // never destroyed: handles may be used during exit
  return *r;
}

std::uintptr_t key(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

bool is_null_stream(cudaStream_t stream) {
  return stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread;
}

// The device of STREAM (the current device for the null stream), or -1 when STREAM is not
// live. Caller holds the registry's lock.
int stream_device_locked(registry& r, cudaStream_t stream) {
  if (is_null_stream(stream)) return current_device();
  const auto it = r.streams.find(key(stream));
  return it == r.streams.end() ? -1 : it->second.device;
}

int stream_device(cudaStream_t stream) {
  registry& r = handles();
  std::lock_guard<std::mutex> lock(r.mutex);
  return stream_device_locked(r, stream);
}

constexpr unsigned kEventFlags = cudaEventBlockingSync | cudaEventDisableTiming |
                                 cudaEventInterprocess;

}  // namespace

cudaError_t check_stream(cudaStream_t stream) {
  if (is_null_stream(stream)) return cudaSuccess;
  return stream_device(stream) == current_device() ? cudaSuccess
                                                    : cudaErrorInvalidResourceHandle;
}

}  // namespace cpurt::detail

using namespace cpurt::detail;

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr) return record(cudaErrorInvalidValue);
  if (flags != cudaStreamDefault && flags != cudaStreamNonBlocking) {
    return record(cudaErrorInvalidValue);
  }
  registry& r = handles();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::uintptr_t h = r.new_handle();
  r.streams.emplace(h, stream_record{current_device(), flags});
  *stream = reinterpret_cast<cudaStream_t>(h);
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  registry& r = handles();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.streams.erase(key(stream)) == 0) return record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  const int device = stream_device(stream);
  if (device < 0) return record(cudaErrorInvalidResourceHandle);
  return record(take_pending(device));
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (stream_device(stream) < 0) return record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  registry& r = handles();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (stream_device_locked(r, stream) < 0 || r.events.count(key(event)) == 0) {
    return record(cudaErrorInvalidResourceHandle);
  }
  if (flags != 0) return record(cudaErrorInvalidValue);
  return cudaSuccess;  // the event's work is done already
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  if (stream_device(stream) < 0) return record(cudaErrorInvalidResourceHandle);
  return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemsetAsync(void* devptr, int value, std::size_t count, cudaStream_t stream) {
  if (stream_device(stream) < 0) return record(cudaErrorInvalidResourceHandle);
  return cudaMemset(devptr, value, count);
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
  return cudaEventCreateWithFlags(event, cudaEventDefault);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  if (event == nullptr) return record(cudaErrorInvalidValue);
  if ((flags & ~kEventFlags) != 0) return record(cudaErrorInvalidValue);
  if ((flags & cudaEventInterprocess) != 0 && (flags & cudaEventDisableTiming) == 0) {
    return record(cudaErrorInvalidValue);
  }
  registry& r = handles();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::uintptr_t h = r.new_handle();
  r.events.emplace(h, event_record{current_device(), flags});
  *event = reinterpret_cast<cudaEvent_t>(h);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  registry& r = handles();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.events.find(key(event));
  if (it == r.events.end()) return record(cudaErrorInvalidResourceHandle);
  if (stream_device_locked(r, stream) != it->second.device) {
    return record(cudaErrorInvalidResourceHandle);
  }
  it->second.recorded = true;
  it->second.when = clock_type::now();
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  int device = -1;
  {
    registry& r = handles();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.events.find(key(event));
    if (it == r.events.end()) return record(cudaErrorInvalidResourceHandle);
    if (!it->second.recorded) return cudaSuccess;
    device = it->second.device;
  }
  return record(take_pending(device));
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  registry& r = handles();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.events.count(key(event)) == 0) return record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return record(cudaErrorInvalidValue);
  registry& r = handles();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto a = r.events.find(key(start));
  const auto b = r.events.find(key(end));
  if (a == r.events.end() || b == r.events.end()) return record(cudaErrorInvalidResourceHandle);
  for (const event_record* e : {&a->second, &b->second}) {
    if (!e->recorded || (e->flags & cudaEventDisableTiming) != 0) {
      return record(cudaErrorInvalidResourceHandle);
    }
  }
  const std::chrono::duration<double, std::milli> d = b->second.when - a->second.when;
  *ms = static_cast<float>(d.count());
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  registry& r = handles();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.events.erase(key(event)) == 0) return record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

namespace cpurt::test {

std::size_t live_streams() {
  registry& r = handles();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.streams.size();
}

std::size_t live_events() {
  registry& r = handles();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.events.size();
}

}  // namespace cpurt::test
