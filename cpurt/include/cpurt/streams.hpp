// cpurt: streams and events.
//
// Work given to a stream runs at once: every copy, set and launch is done, in order, inside
// the call that issues it, so a stream has nothing outstanding when the call returns, and
// cudaStreamQuery and cudaEventQuery always find the work done. Programs that order their
// streams correctly with events and synchronisation get the same results as on a GPU; what
// cpurt cannot show is a program that forgot to synchronise, since nothing overlaps here.
//
// Handles are checked against a registry of the live streams and events, never followed:
// a handle that was destroyed, never created, or belongs to the other kind gives
// cudaErrorInvalidResourceHandle (a null event too), and the call does nothing. Handles are
// never reused. The null stream (also spelt cudaStreamLegacy or cudaStreamPerThread) is
// always valid and cannot be destroyed.
//
//  * cudaStreamCreateWithFlags takes cudaStreamDefault or cudaStreamNonBlocking, and
//    cudaEventCreateWithFlags any of cudaEventDefault, cudaEventBlockingSync,
//    cudaEventDisableTiming and cudaEventInterprocess (the last only with
//    cudaEventDisableTiming); other flags, or a null pointer for the new handle, give
//    cudaErrorInvalidValue. A stream or event belongs to the device current at its creation.
//  * cudaEventRecord takes the time of the call, which is when the work before it on the
//    stream ended. The event and the stream (the null stream: the current device's) must
//    belong to the same device, else cudaErrorInvalidResourceHandle.
//  * cudaEventElapsedTime gives the milliseconds between two recordings; a null MS gives
//    cudaErrorInvalidValue, and an event never recorded or created with
//    cudaEventDisableTiming gives cudaErrorInvalidResourceHandle. An event never recorded
//    stands for no work: cudaEventQuery and cudaEventSynchronize succeed on it.
//  * cudaStreamWaitEvent takes flags 0 only (else cudaErrorInvalidValue).
//  * cudaMemcpyAsync and cudaMemsetAsync check the stream, then are cudaMemcpy and
//    cudaMemset, with their checks and errors.
//  * cudaStreamSynchronize and cudaEventSynchronize (of a recorded event) are synchronising
//    calls, as cudaDeviceSynchronize is: they return, once, a launch failure left on the
//    device of the stream or event. The queries do not take it.
#pragma once

#include "cuda_runtime.hpp"

#include <cstddef>

struct CUstream_st;
using cudaStream_t = CUstream_st*;
struct CUevent_st;
using cudaEvent_t = CUevent_st*;

#define cudaStreamDefault 0x00u
#define cudaStreamNonBlocking 0x01u
#define cudaStreamLegacy (reinterpret_cast<cudaStream_t>(0x1))
#define cudaStreamPerThread (reinterpret_cast<cudaStream_t>(0x2))

#define cudaEventDefault 0x00u
#define cudaEventBlockingSync 0x01u
#define cudaEventDisableTiming 0x02u
#define cudaEventInterprocess 0x04u

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemsetAsync(void* devptr, int value, std::size_t count,
                            cudaStream_t stream = nullptr);

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaEventDestroy(cudaEvent_t event);

namespace cpurt {
namespace detail {

// Whether a launch may go to STREAM: cudaSuccess for the null stream and for a live stream
// of the calling thread's current device, cudaErrorInvalidResourceHandle otherwise. Records
// nothing.
cudaError_t check_stream(cudaStream_t stream);

}  // namespace detail

namespace test {

// Streams and events created and not yet destroyed, by any host thread.
std::size_t live_streams();
std::size_t live_events();

}  // namespace test
}  // namespace cpurt
