/// @file
/// @brief Umbrella header of the MPI layer (target qelcuda::mpi): the split and the
/// distributed fills, the parallel ndarray writer and the distributed statistics.
///
/// The layer builds on the counter-based family of qelcurandom2, whose arrays depend only
/// on the key, the first index and the length, so a global array comes out the same for
/// every rank count, on host or device. The program initialises and finalises MPI; the
/// layer only uses the communicators it is given.
#pragma once

#include "qelcumpi_fill.hpp"
#include "qelcumpi_ndarray.hpp"
#include "qelcumpi_stats.hpp"
