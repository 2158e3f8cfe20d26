#include "runtime/free_memory.h"

#include <Python.h>

#include "runtime/blocking.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nuvra {

void return_free_memory() {
#if defined(__GLIBC__)
  // It walks every arena under its lock: other threads must not wait for the GIL meanwhile.
  if (Py_IsInitialized() && PyGILState_Check()) {
    WithoutGil released;
    malloc_trim(0);
  } else {
    malloc_trim(0);
  }
#endif
}

}  // namespace nuvra
