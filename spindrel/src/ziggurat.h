// Standard normal samples by the Ziggurat method (256 layers) over 64-bit
// draws of a ChaCha8 generator. The layer tables are fixed constants, and the
// wedge and tail tests use the deterministic exp and log, so a seed gives the
// same samples on every machine and build.
#pragma once

#include "spindrel/src/chacha.h"

namespace spindrel::random {

// One standard normal sample. Consumes one 64-bit draw for most samples and a
// few more in the rare wedge and tail cases.
double standard_normal(ChaCha8& rng);

}  // namespace spindrel::random
