// Streams and events on cpurt: every call refuses a destroyed, forged or wrong-kind handle
// with cudaErrorInvalidResourceHandle and does nothing; the flags each creation accepts;
// what cudaEventElapsedTime needs; streams and events belong to a device; the stream check
// a launch uses (a launch on a bad stream runs nothing); a launch failure taken by the
// synchronising calls; and handles made and destroyed by several host threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpurt_test_util.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace {

using cpurt_test::device_buffer;

// A live stream and event that destroy themselves.
struct live_handles {
  cudaStream_t stream = nullptr;
  cudaEvent_t event = nullptr;
  live_handles() {
    EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    EXPECT_EQ(cudaEventCreate(&event), cudaSuccess);
  }
  ~live_handles() {
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  }
};

struct named_stream {
  std::string name;
  cudaStream_t stream;
};
struct named_event {
  std::string name;
  cudaEvent_t event;
};

// Handles that name no live stream (or event): one destroyed, one never made (an address
// in the host's memory), one of the other kind.
std::vector<named_stream> bad_streams(cudaStream_t* destroyed, int* local, cudaEvent_t event) {
  EXPECT_EQ(cudaStreamCreate(destroyed), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(*destroyed), cudaSuccess);
  return {{"destroyed", *destroyed},
          {"never created", reinterpret_cast<cudaStream_t>(local)},
          {"an event", reinterpret_cast<cudaStream_t>(event)}};
}
std::vector<named_event> bad_events(cudaEvent_t* destroyed, int* local, cudaStream_t stream) {
  EXPECT_EQ(cudaEventCreate(destroyed), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(*destroyed), cudaSuccess);
  return {{"destroyed", *destroyed},
          {"never created", reinterpret_cast<cudaEvent_t>(local)},
          {"a stream", reinterpret_cast<cudaEvent_t>(stream)},
          {"null", nullptr}};
}

// Every thread of the block writes 7 to its element.
QELCU_KERNEL void set_to_seven(int* out) { out[threadIdx.x] = 7; }

TEST(CpurtStreams, EveryCallRefusesABadStreamAndDoesNothing) {
  const live_handles live;
  ASSERT_EQ(cudaEventRecord(live.event, nullptr), cudaSuccess);
  device_buffer<int> block(4);
  const std::vector<int> host{1, 2, 3, 4};
  cudaStream_t destroyed = nullptr;
  int local = 0;
  const struct {
    const char* name;
    std::function<cudaError_t(cudaStream_t)> call;
  } calls[] = {
      {"cudaStreamSynchronize", [](cudaStream_t s) { return cudaStreamSynchronize(s); }},
      {"cudaStreamQuery", [](cudaStream_t s) { return cudaStreamQuery(s); }},
      {"cudaStreamDestroy", [](cudaStream_t s) { return cudaStreamDestroy(s); }},
      {"cudaStreamWaitEvent",
       [&](cudaStream_t s) { return cudaStreamWaitEvent(s, live.event, 0); }},
      {"cudaEventRecord", [&](cudaStream_t s) { return cudaEventRecord(live.event, s); }},
      {"cudaMemcpyAsync",
       [&](cudaStream_t s) {
         return cudaMemcpyAsync(block.get(), host.data(), block.bytes(), cudaMemcpyHostToDevice,
                                s);
       }},
      {"cudaMemsetAsync",
       [&](cudaStream_t s) { return cudaMemsetAsync(block.get(), 0xff, block.bytes(), s); }},
      {"a kernel launch",
       [&](cudaStream_t s) {
         qelcuda::launch_kernel(dim3(1), dim3(4), 0, s, set_to_seven, block.get());
         return cudaGetLastError();
       }},
  };
  for (const named_stream& bad : bad_streams(&destroyed, &local, live.event)) {
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(c.name) + " on a stream handle that is " + bad.name);
      const cudaError_t result = c.call(bad.stream);
      EXPECT_EQ(result, cudaErrorInvalidResourceHandle);
      // A launch reports through the last error, which the call above has taken.
      if (std::string(c.name) != "a kernel launch") {
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
      }
      EXPECT_EQ(cpurt::detail::check_stream(bad.stream), cudaErrorInvalidResourceHandle);
    }
  }
  EXPECT_EQ(block.read(), std::vector<int>(4, 0)) << "a refused copy, set or launch wrote";
  EXPECT_EQ(cudaStreamQuery(live.stream), cudaSuccess) << "the live stream is untouched";
}

TEST(CpurtStreams, EveryCallRefusesABadEventAndDoesNothing) {
  const live_handles live;
  ASSERT_EQ(cudaEventRecord(live.event, nullptr), cudaSuccess);
  cudaEvent_t destroyed = nullptr;
  int local = 0;
  float ms = -123.0f;
  const struct {
    const char* name;
    std::function<cudaError_t(cudaEvent_t)> call;
  } calls[] = {
      {"cudaEventRecord", [](cudaEvent_t e) { return cudaEventRecord(e, nullptr); }},
      {"cudaEventSynchronize", [](cudaEvent_t e) { return cudaEventSynchronize(e); }},
      {"cudaEventQuery", [](cudaEvent_t e) { return cudaEventQuery(e); }},
      {"cudaEventDestroy", [](cudaEvent_t e) { return cudaEventDestroy(e); }},
      {"cudaEventElapsedTime (start)",
       [&](cudaEvent_t e) { return cudaEventElapsedTime(&ms, e, live.event); }},
      {"cudaEventElapsedTime (end)",
       [&](cudaEvent_t e) { return cudaEventElapsedTime(&ms, live.event, e); }},
      {"cudaStreamWaitEvent",
       [&](cudaEvent_t e) { return cudaStreamWaitEvent(live.stream, e, 0); }},
  };
  for (const named_event& bad : bad_events(&destroyed, &local, live.stream)) {
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(c.name) + " on an event handle that is " + bad.name);
      EXPECT_EQ(c.call(bad.event), cudaErrorInvalidResourceHandle);
      EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    }
  }
  EXPECT_EQ(ms, -123.0f) << "a refused cudaEventElapsedTime wrote its result";
  EXPECT_EQ(cudaEventQuery(live.event), cudaSuccess) << "the live event is untouched";
}

TEST(CpurtStreams, TheNullStreamIsAlwaysThereAndCannotBeDestroyed) {
  device_buffer<int> block(2);
  const std::vector<int> host{7, 8};
  cudaEvent_t e = nullptr;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  for (cudaStream_t s : {static_cast<cudaStream_t>(nullptr), cudaStreamLegacy, cudaStreamPerThread}) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(s));
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(e, s), cudaSuccess);
    EXPECT_EQ(cudaStreamWaitEvent(s, e, 0), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(block.get(), 0, block.bytes(), s), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(block.get(), host.data(), block.bytes(), cudaMemcpyHostToDevice, s),
              cudaSuccess);
    EXPECT_EQ(cpurt::detail::check_stream(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  }
  EXPECT_EQ(block.read(), host);
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
}

TEST(CpurtStreams, CreationChecksItsArguments) {
  const struct {
    const char* name;
    std::function<cudaError_t()> call;
    cudaError_t want;
  } cases[] = {
      {"stream into null", [] { return cudaStreamCreate(nullptr); }, cudaErrorInvalidValue},
      {"stream with flags into null",
       [] { return cudaStreamCreateWithFlags(nullptr, cudaStreamNonBlocking); },
       cudaErrorInvalidValue},
      {"event into null", [] { return cudaEventCreate(nullptr); }, cudaErrorInvalidValue},
      {"event with flags into null",
       [] { return cudaEventCreateWithFlags(nullptr, cudaEventDisableTiming); },
       cudaErrorInvalidValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
    EXPECT_EQ(cudaGetLastError(), c.want);
  }

  const struct {
    unsigned flags;
    bool valid;
  } stream_flags[] = {{cudaStreamDefault, true}, {cudaStreamNonBlocking, true}, {2u, false},
                      {0x80u, false}, {0xffffffffu, false}};
  for (const auto& f : stream_flags) {
    SCOPED_TRACE("stream flags " + std::to_string(f.flags));
    cudaStream_t s = nullptr;
    const cudaError_t e = cudaStreamCreateWithFlags(&s, f.flags);
    EXPECT_EQ(e, f.valid ? cudaSuccess : cudaErrorInvalidValue);
    if (e == cudaSuccess) {
      EXPECT_NE(s, nullptr);
      EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    } else {
      EXPECT_EQ(s, nullptr) << "a refused creation wrote a handle";
    }
  }

  const struct {
    unsigned flags;
    bool valid;
  } event_flags[] = {
      {cudaEventDefault, true},
      {cudaEventBlockingSync, true},
      {cudaEventDisableTiming, true},
      {cudaEventBlockingSync | cudaEventDisableTiming, true},
      {cudaEventInterprocess | cudaEventDisableTiming, true},
      {cudaEventInterprocess, false},  // an interprocess event must not time
      {0x08u, false},
      {0x100u | cudaEventDisableTiming, false},
  };
  for (const auto& f : event_flags) {
    SCOPED_TRACE("event flags " + std::to_string(f.flags));
    cudaEvent_t ev = nullptr;
    const cudaError_t e = cudaEventCreateWithFlags(&ev, f.flags);
    EXPECT_EQ(e, f.valid ? cudaSuccess : cudaErrorInvalidValue);
    if (e == cudaSuccess) {
      EXPECT_EQ(cudaEventDestroy(ev), cudaSuccess);
    } else {
      EXPECT_EQ(ev, nullptr) << "a refused creation wrote a handle";
    }
  }
  EXPECT_EQ(cpurt::test::live_streams(), 0u);
  EXPECT_EQ(cpurt::test::live_events(), 0u);
}

TEST(CpurtStreams, HandlesAreNeverReused) {
  std::set<cudaStream_t> streams;
  std::set<cudaEvent_t> events;
  for (int i = 0; i < 100; ++i) {
    cudaStream_t s = nullptr;
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    EXPECT_TRUE(streams.insert(s).second) << "stream handle reused";
    EXPECT_TRUE(events.insert(e).second) << "event handle reused";
    EXPECT_EQ(streams.count(reinterpret_cast<cudaStream_t>(e)), 0u) << "an event is a stream";
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    ASSERT_EQ(cudaEventDestroy(e), cudaSuccess);
  }
  for (cudaStream_t s : streams) EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cpurt::test::live_streams(), 0u);
  EXPECT_EQ(cpurt::test::live_events(), 0u);
}

TEST(CpurtEvents, ElapsedTimeNeedsTwoRecordedTimingEvents) {
  cudaEvent_t a = nullptr, b = nullptr, never = nullptr, untimed = nullptr;
  ASSERT_EQ(cudaEventCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&b, cudaEventBlockingSync), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&never), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  // An event never recorded stands for no work: it is complete.
  EXPECT_EQ(cudaEventQuery(never), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(never), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(a), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(untimed), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(b), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(untimed), cudaSuccess);

  float ms = -1.0f;
  const struct {
    const char* name;
    float* out;
    cudaEvent_t start, end;
    cudaError_t want;
  } cases[] = {
      {"null result", nullptr, a, b, cudaErrorInvalidValue},
      {"start never recorded", &ms, never, b, cudaErrorInvalidResourceHandle},
      {"end never recorded", &ms, a, never, cudaErrorInvalidResourceHandle},
      {"start without timing", &ms, untimed, b, cudaErrorInvalidResourceHandle},
      {"end without timing", &ms, a, untimed, cudaErrorInvalidResourceHandle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cudaEventElapsedTime(c.out, c.start, c.end), c.want);
    EXPECT_EQ(cudaGetLastError(), c.want);
    EXPECT_EQ(ms, -1.0f) << "a refused call wrote its result";
  }
  ASSERT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
  EXPECT_TRUE(std::isfinite(ms));
  EXPECT_GE(ms, 0.0f);
  ASSERT_EQ(cudaEventElapsedTime(&ms, a, a), cudaSuccess);
  EXPECT_EQ(ms, 0.0f);
  for (cudaEvent_t e : {a, b, never, untimed}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
}

TEST(CpurtEvents, ARecordingReplacesTheLastOne) {
  cudaEvent_t a = nullptr, b = nullptr;
  ASSERT_EQ(cudaEventCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&b), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(a), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(b), cudaSuccess);
  float ab = -1.0f;
  ASSERT_EQ(cudaEventElapsedTime(&ab, a, b), cudaSuccess);
  EXPECT_GE(ab, 0.0f);
  ASSERT_EQ(cudaEventRecord(a), cudaSuccess);  // now after b
  float ba = 1.0f;
  ASSERT_EQ(cudaEventElapsedTime(&ba, b, a), cudaSuccess);
  EXPECT_GE(ba, 0.0f);
  float reversed = 1.0f;
  ASSERT_EQ(cudaEventElapsedTime(&reversed, a, b), cudaSuccess);
  EXPECT_LE(reversed, 0.0f) << "the end recorded before the start gives no positive time";
  EXPECT_EQ(cudaEventDestroy(a), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(b), cudaSuccess);
}

TEST(CpurtStreams, StreamsAndEventsBelongToTheDeviceTheyWereMadeOn) {
  cpurt::test::set_device_count(2);
  cudaStream_t s0 = nullptr, s1 = nullptr;
  cudaEvent_t e0 = nullptr, e1 = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s0), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&e0), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&e1), cudaSuccess);

  // Device 1 is current: a launch may use its streams and the null stream only.
  EXPECT_EQ(cpurt::detail::check_stream(s1), cudaSuccess);
  EXPECT_EQ(cpurt::detail::check_stream(nullptr), cudaSuccess);
  EXPECT_EQ(cpurt::detail::check_stream(s0), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the stream check records nothing";
  // An event is recorded on a stream of its own device; the null stream is the current one's.
  EXPECT_EQ(cudaEventRecord(e1, s1), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(e1, nullptr), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(e0, s1), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventRecord(e1, s0), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventRecord(e0, nullptr), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventRecord(e0, s0), cudaSuccess) << "from any current device";
  // Other calls take a stream of any device.
  EXPECT_EQ(cudaStreamSynchronize(s0), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(s0, e1, 0), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(s0, e1, 1u), cudaErrorInvalidValue);

  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cpurt::detail::check_stream(s0), cudaSuccess);
  EXPECT_EQ(cpurt::detail::check_stream(s1), cudaErrorInvalidResourceHandle);
  for (cudaStream_t s : {s0, s1}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  for (cudaEvent_t e : {e0, e1}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
}

TEST(CpurtStreams, AsyncCopiesAndSetsAreTheBlockingOnesOnAStream) {
  const live_handles live;
  device_buffer<unsigned char> block(8);
  const std::vector<unsigned char> host{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<unsigned char> back(8, 0);
  const std::size_t copies = cpurt::test::op_count(cpurt::test::op::copy);
  EXPECT_EQ(cudaMemcpyAsync(block.get(), host.data(), 8, cudaMemcpyHostToDevice, live.stream),
            cudaSuccess);
  EXPECT_EQ(cudaMemsetAsync(block.get() + 2, 0xab, 3, live.stream), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(back.data(), block.get(), 8, cudaMemcpyDeviceToHost, live.stream),
            cudaSuccess);
  EXPECT_EQ(cpurt::test::op_count(cpurt::test::op::copy), copies + 3);
  EXPECT_EQ(back, (std::vector<unsigned char>{1, 2, 0xab, 0xab, 0xab, 6, 7, 8}))
      << "done before the call returned, in order";
  // The blocking calls' checks and errors.
  EXPECT_EQ(cudaMemcpyAsync(block.get(), host.data(), 9, cudaMemcpyHostToDevice, live.stream),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpyAsync(block.get(), host.data(), 8, static_cast<cudaMemcpyKind>(7),
                            live.stream),
            cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaMemsetAsync(back.data(), 0, 8, live.stream), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  cpurt::test::inject_failure(cpurt::test::op::copy, 1, cudaErrorUnknown);
  EXPECT_EQ(cudaMemsetAsync(block.get(), 0, 8, live.stream), cudaErrorUnknown);
  EXPECT_EQ(block.read(), (std::vector<unsigned char>{1, 2, 0xab, 0xab, 0xab, 6, 7, 8}));
}

QELCU_KERNEL void fail_kf(int* p) {
  if (blockIdx.x == 1) throw std::runtime_error("kernel failure");
  p[blockIdx.x] = 1;
}

TEST(CpurtStreams, SynchronisingCallsTakeALaunchFailureOnce) {
  const live_handles live;
  device_buffer<int> block(4);
  const struct {
    const char* name;
    std::function<cudaError_t()> sync;
  } calls[] = {
      {"cudaStreamSynchronize", [&] { return cudaStreamSynchronize(live.stream); }},
      {"cudaStreamSynchronize (null stream)", [] { return cudaStreamSynchronize(nullptr); }},
      {"cudaEventSynchronize", [&] {
         EXPECT_EQ(cudaEventRecord(live.event, live.stream), cudaSuccess);
         return cudaEventSynchronize(live.event);
       }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    qelcuda::launch_kernel(4, 1, fail_kf, block.get());
    EXPECT_EQ(cudaStreamQuery(live.stream), cudaSuccess) << "a query does not take it";
    EXPECT_EQ(cudaEventQuery(live.event), cudaSuccess) << "a query does not take it";
    EXPECT_EQ(c.sync(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(c.sync(), cudaSuccess) << "reported once";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
}

TEST(CpurtStreams, HostThreadsMakeAndDestroyHandlesAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::vector<cudaStream_t>> made(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        cudaStream_t s = nullptr;
        cudaEvent_t a = nullptr, b = nullptr;
        float ms = -1.0f;
        const bool ok = cudaStreamCreate(&s) == cudaSuccess && cudaEventCreate(&a) == cudaSuccess &&
                        cudaEventCreate(&b) == cudaSuccess && cudaEventRecord(a, s) == cudaSuccess &&
                        cudaEventRecord(b, s) == cudaSuccess &&
                        cudaStreamWaitEvent(s, a, 0) == cudaSuccess &&
                        cudaEventElapsedTime(&ms, a, b) == cudaSuccess && ms >= 0.0f &&
                        cudaStreamDestroy(s) == cudaSuccess &&
                        cudaEventDestroy(a) == cudaSuccess && cudaEventDestroy(b) == cudaSuccess;
        if (!ok) ++failures[static_cast<std::size_t>(t)];
        made[static_cast<std::size_t>(t)].push_back(s);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<cudaStream_t> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
    all.insert(made[static_cast<std::size_t>(t)].begin(), made[static_cast<std::size_t>(t)].end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds)) << "a handle was given twice";
  EXPECT_EQ(cpurt::test::live_streams(), 0u);
  EXPECT_EQ(cpurt::test::live_events(), 0u);
}

}  // namespace
