// qelcurandom1: the library-wide default state.
#include <qelcuda/qelcurandom1.hpp>

namespace qelcuda::random {

// Constant-initialised through the constexpr seeding constructor, so it holds the seed-0
// state before any dynamic initialisation of any module runs.
xs64ss_state global_randstate(0u);

static_assert(xs64ss_state(0u).s[0] == 0xD9C0799Cu && xs64ss_state(0u).s[1] == 0xAF362E10u,
              "seed 0 state");

void rand_seed(std::uint32_t seed) { global_randstate = xs64ss_state(seed); }

}  // namespace qelcuda::random
