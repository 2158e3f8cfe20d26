// Symbols the runtime library shares with the extension modules.
#pragma once

#if defined(NUVRA_BUILDING_RUNTIME)
#define NUVRA_API __attribute__((visibility("default")))
#else
#define NUVRA_API __attribute__((visibility("default")))
#endif
