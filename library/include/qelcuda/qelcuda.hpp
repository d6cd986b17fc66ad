/// @file
/// @brief qelcuda: the whole library in one include.
///
/// Random numbers (xoroshiro64** and its draws, host and device bulk fills, xoroshiro128+,
/// splitmix, the linear congruential generators, float hashes, counter-based draws), arrays
/// (cuarray, curarray, device buffer operations, exact sums, the ndarray writer), small
/// vectors and matrices, complex numbers, scalar helpers, the library's own logarithm and
/// cosine, the library-wide constants and the version.
#pragma once

#include "qelcu_backend.hpp"
#include "qelcu_common.hpp"
#include "qelcu_cputhreading.hpp"
#include "qelcu_cudafunctions.hpp"
#include "qelcu_normalmath.hpp"
#include "qelcu_util.hpp"
#include "qelcu_version.hpp"
#include "qelcumath.hpp"

#include "qelcuarray.hpp"
#include "qelcu_exactsum.hpp"
#include "qelcuarray_dops.hpp"
#include "qelcurarray.hpp"

#include "qelcufhash.hpp"
#include "qelcurandlcg.hpp"
#include "qelcurandom1.hpp"
#include "qelcurandom1_dbuff.hpp"
#include "qelcurandom1_hbuff.hpp"
#include "qelcurandom2.hpp"
#include "qelcurandom_tests1.hpp"
#include "qelcusplitmix.hpp"
#include "qelxoroshiro.hpp"

#include "cuvec2.hpp"
#include "cuvec2f.hpp"
#include "cuvec2i.hpp"
#include "cuvec3.hpp"
#include "cuvec3f.hpp"
#include "cuvec3i.hpp"
#include "cuvec4.hpp"
#include "cuvec4f.hpp"
#include "cuvec4i.hpp"

#include "qelcu_comp128.hpp"
#include "qelcu_comp64.hpp"
