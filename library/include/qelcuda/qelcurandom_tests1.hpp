/// @file
/// @brief The random-number self-test suites; they print to standard output and report
/// nothing through a result.
///
/// | suite | what it runs |
/// |---|---|
/// | qelcurand_tests1 | reference draws after rand_seed(1) and rand_seed(0), then qelcurand_tests1_randstat1 (randnf) and qelcurand_tests1_randstat2 (randn): min, max, mean, population deviation and the smallest and largest step between successive draws over 100000 draws from seed 2 |
/// | qelcurand_tests2 | qelcurand_tests2_1 .. qelcurand_tests2_4 in order: 4096 x 4096 fills by hbuff_randf, dbuff_randf, hbuff_randint(0, 10) and dbuff_randint(0, 10), all from global_randstate, each timed with time_msec and written as an ndarray record to `../test_scripts/randf_array.bin`, `../test_scripts/randf_array2.bin`, `../test_scripts/randint_array.bin` and `../test_scripts/randint_array2.bin`, relative to the working directory |
///
/// A file that cannot be written does not stop a buffer test: the fill and the timing still
/// run, and when the file could not be opened (the writer then reports the missing stream),
/// the record could not be written whole (a full disk) or the file could not be closed, the
/// test prints the line `qelcurand_tests2_1 error: could not write <path>` (the same text in
/// all four tests). The contents of the files depend on the host fill's worker count, hence on the
/// machine. The lines and files are listed on the @ref programs page.
#pragma once

namespace qelcuda::random {

/// Prints reference draws after rand_seed(1) and rand_seed(0), then runs
/// qelcurand_tests1_randstat1 and qelcurand_tests1_randstat2.
void qelcurand_tests1();
/// Prints min, max, mean, population deviation and the smallest and largest step between
/// successive draws over 100000 randnf draws from seed 2.
void qelcurand_tests1_randstat1();
/// As qelcurand_tests1_randstat1, for randn.
void qelcurand_tests1_randstat2();

/// Runs qelcurand_tests2_1 .. qelcurand_tests2_4 in order.
void qelcurand_tests2();
/// A timed 4096 x 4096 fill by hbuff_randf, written to `../test_scripts/randf_array.bin`.
void qelcurand_tests2_1();
/// A timed 4096 x 4096 fill by dbuff_randf, written to `../test_scripts/randf_array2.bin`.
void qelcurand_tests2_2();
/// A timed 4096 x 4096 fill by hbuff_randint(0, 10), written to
/// `../test_scripts/randint_array.bin`.
void qelcurand_tests2_3();
/// A timed 4096 x 4096 fill by dbuff_randint(0, 10), written to
/// `../test_scripts/randint_array2.bin`.
void qelcurand_tests2_4();

}  // namespace qelcuda::random
