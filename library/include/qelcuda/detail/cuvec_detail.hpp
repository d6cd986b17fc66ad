/// @file
/// @brief The generic definitions of the small vector and matrix family; include the public
/// headers (cuvec2.hpp ... cuvec4i.hpp), never this file.
///
/// The public headers cuvec2.hpp, cuvec2f.hpp, cuvec2i.hpp, cuvec3.hpp, ... cuvec4i.hpp name
/// these class templates as cuvec2, cumat2, cuvec2f, ...; the reference documents the
/// members here, under the templates' own names. Nothing else of the namespace
/// qelcuda::cuvec_detail is public interface, and it may change without notice.
///
/// ### Shared rules of the family
/// Every function here is host-and-device and inline.
/// - Vectors hold their components x, y (, z (, w)) in that order and nothing else; matrices
///   hold N*N elements in one array m in column-major order: element (i, j), row i and
///   column j, lies at m[i + N*j].
/// - The element constructor of a matrix reads its arguments row by row (a00, a01, ...), the
///   pointer constructor reads the pointer in storage order.
/// - An out-of-range index reads or writes the first element (x, or storage element 0); for
///   (i, j) only the combined index i + N*j is checked, computed without overflow.
/// - Every sum of products is accumulated left to right in the order of the summation index,
///   each product rounded on its own (the host compiles with fp-contract off; a GPU may fuse
///   a product and the following sum, so its results may differ in the last bit).
/// - The length is the sum of squares rounded to single precision and square-rooted there,
///   so the double types' lengths carry single-precision accuracy and range.
/// - A compound operation with a scalar (v *= s, m /= s) reads the scalar once before the
///   first element changes, so v /= v[0] divides every component by the old x.
/// - Nothing is checked or reported: degenerate inputs give the defined values documented
///   at each function (zero vectors, all-infinite inverses, the identity rotation).
#pragma once

#include "cuvec_vectors.hpp"
#include "cuvec_matrices.hpp"
#include "cuvec_algebra.hpp"
