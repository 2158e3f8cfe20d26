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

}  // namespace nuvra
