// Handing freed heap memory back to the system.
#pragma once

#include "runtime/export.h"

namespace nuvra {

// Returns the whole free pages of the C heap to the system (glibc's malloc_trim). A long run
// whose live memory is flat still grows its resident size when freed buffers end up scattered
// between live ones; calling this at a quiet point (after a batch is written, never per step)
// keeps it flat. Drops the GIL meanwhile when the calling thread holds it. A no-op on C
// libraries without the call.
NUVRA_API void return_free_memory();

}  // namespace nuvra
