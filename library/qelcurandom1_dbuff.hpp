// qelcurandom1_dbuff: fills of device buffers with the draws of qelcurandom1, one kernel per
// fill.
//
//   dbuff_randf(buf, n, st)               randf per element     kernel dbuff_randf_kf
//   dbuff_rand(buf, n, st)                rand                  dbuff_rand_kf
//   dbuff_randnf(buf, n, st)              randnf                dbuff_randnf_kf
//   dbuff_randn(buf, n, st)               randn                 dbuff_randn_kf
//   dbuff_randint(buf, n, low, high, st)  randint(low, high)    dbuff_randint_kf
//
// buf is device memory of n elements; a null state means global_randstate. Host launchers.
//
// Layout (depends only on the caller's state S and n, the same on every GPU): the grid has
// nblocks = n / 131072 + 1 blocks of 128 threads (computed in 64-bit arithmetic; n < 0 is
// taken as 0), T = nblocks * 128 threads, thread t draws from S passed through
// rand_state_increment(t, ...) and writes elements t, t + T, t + 2T, ... below n. So element
// e holds draw floor(e / T) + 1 of state e mod T, and no thread draws more than 1024 values.
// S ends as S passed through rand_state_increment(T, ...), whatever happens on the device.
//
// Each launcher derives the T states on the host, copies them to the device, launches,
// waits for the device and fetches the runtime's last error. On any runtime error it prints
// "dbuff_randf: cuda error <text>" (the same text for all five) and returns qelcu_failure;
// otherwise qelcu_success. When the state array cannot be allocated or copied, or the buffer
// is null while n > 0 (reported as an invalid argument), nothing is launched. The buffer is complete when the call returns successfully; after a failure it
// may be unfilled or partly filled. The temporary state arrays are released in every case.
//
// Determinism: the integer and uniform draws are bit-identical to the host's; the normals
// use the device's logarithm and cosine (qelcurandom1).
#pragma once

#include <cstdint>

#include "qelcu_backend.hpp"
#include "qelcurandom1.hpp"

namespace qelcuda::random {

int dbuff_randf(float* buffer, int n, xs64ss_state* state);
int dbuff_rand(double* buffer, int n, xs64ss_state* state);
int dbuff_randnf(float* buffer, int n, xs64ss_state* state);
int dbuff_randn(double* buffer, int n, xs64ss_state* state);
int dbuff_randint(int* buffer, int n, int low, int high, xs64ss_state* state);

// Kernels: states holds one state per thread of the grid; each thread copies its own before
// the bound test and never writes it back.
QELCU_KERNEL void dbuff_randf_kf(float* buffer, int n, xs64ss_state* states);
QELCU_KERNEL void dbuff_rand_kf(double* buffer, int n, xs64ss_state* states);
QELCU_KERNEL void dbuff_randnf_kf(float* buffer, int n, xs64ss_state* states);
QELCU_KERNEL void dbuff_randn_kf(double* buffer, int n, xs64ss_state* states);
QELCU_KERNEL void dbuff_randint_kf(int* buffer, int n, int low, int high, xs64ss_state* states);

}  // namespace qelcuda::random
