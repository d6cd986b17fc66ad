// zedezuvo3: the library's test program. Prints its banner and runs the random-number
// buffer suite, which fills two host and two device buffers, prints each fill's time and
// writes them as ndarray files under ../test_scripts/ (relative to the working directory).
// Command-line arguments are ignored; the exit status is always 0.
#include <cstdio>

#include <qelcuda/qelcurandom_tests1.hpp>

int main(int, char**) {
  std::printf("ZEDEZUVO3: Cuda Library Tests.\n");
  qelcuda::random::qelcurand_tests2();
  return 0;
}
