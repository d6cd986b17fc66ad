// qelxoroshiro: the host-only global states and their seeding.
#include <qelcuda/qelxoroshiro.hpp>

namespace qelcuda::random::xoroshiro {

// Constant-initialised (constexpr constructors), so both are zero before any code runs.
xs64ss_state xs64ss_globalstate;
xs128pp_state xs128pp_globalstate;

void xs64ss_seed(std::uint32_t seed) { xs64ss_globalstate = xs64ss_state(seed); }

void xs128pp_seed(std::uint64_t seed) { xs128pp_globalstate = xs128pp_state(seed); }

}  // namespace qelcuda::random::xoroshiro
