// Recursive walks over Python values from outside (a stored document, a user's value, what a peer
// sent): each level counts on the walk's own per-thread counter, and a value nested deeper than
// kMaxNesting levels is refused with a ValueError, which is also where a value that holds itself
// ends, instead of overflowing the native stack.
#pragma once

#include <string>

#include "runtime/core/nesting.h"
#include "runtime/errors.h"

namespace nuvra {

class WalkLevel {
 public:
  // `what` names the value for the error: "<what> nested deeper than 100 levels".
  WalkLevel(int& depth, const char* what) : level_(depth) {
    if (level_.too_deep()) value_error(std::string(what) + " nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }

 private:
  NestingLevel level_;
};

// One level of a walk that stands for recursive Python code, counted on Python's own recursion
// limit: a value that holds itself, or one nested past the limit, is the RecursionError the
// Python form would raise ("maximum recursion depth exceeded<where>"), not a native stack overflow.
class RecursionLevel {
 public:
  explicit RecursionLevel(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
  }
  ~RecursionLevel() { Py_LeaveRecursiveCall(); }
  RecursionLevel(const RecursionLevel&) = delete;
  RecursionLevel& operator=(const RecursionLevel&) = delete;
};

}  // namespace nuvra
