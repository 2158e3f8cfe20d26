// What Redis said in an error reply, whichever redis-py the kit runs with: the refusals and losses
// that readers ride out are told by the reply's code, and the code is not where it was in every
// version.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// The reply of a redis-py ResponseError as Redis sent it, its code first ("OOM command not
// allowed ...", "MISCONF Redis is configured ..."). redis-py takes the code off the text of the
// replies it has a class for (OutOfMemoryError, ReadOnlyError, ...), which newer versions keep in
// `status_code` and older ones only in the class; and a pipeline's failed command shows its reply
// after "Command # N (...) of pipeline caused error: ", which older asyncio clients write as the
// reply's args tuple. Any other error gives its text.
NUVRA_API std::string redis_reply(py::handle error);

}  // namespace nuvra
