// nuvra_core.networking.sim.worldkit: the older simulator utilities. Its servers and clients
// are worldhostkit's, looking up this module's own names and logger; its demo container
// steps are its own (one probe under assertions, one build argument).
#define NUVRA_WORLDKIT 1
#include "nuvra_core/networking/sim/worldhostkit.cpp"
