// The nesting bound of every recursive walk over data from outside (a peer's message, a stored
// document, a user's value): deep enough for any real value, shallow enough that the native
// stack never runs out, also on a worker thread. 100 is protobuf's own limit.
#pragma once

namespace nuvra {

inline constexpr int kMaxNesting = 100;

// One level of a walk, counted on `depth` (a per-thread counter of that walk) while it lives:
// check too_deep() right after making it and refuse the value there.
class NestingLevel {
 public:
  explicit NestingLevel(int& depth) noexcept : depth_(depth) { ++depth_; }
  ~NestingLevel() { --depth_; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  bool too_deep() const noexcept { return depth_ > kMaxNesting; }

 private:
  int& depth_;
};

}  // namespace nuvra
