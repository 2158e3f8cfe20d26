// Where the lane's time goes, stage by stage, summed over every request it serves in the process
// (bench/remote_policy.py prints it per request). A mark costs one clock read: nothing a request
// of the lane would notice.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace mindtide {

// The stages of one request on the lane's thread, in their order: the batch's read (its share),
// the wait for its numbers, the input array and the call, the session run, the reply's JSON,
// publishing and acknowledging (with the answers of the commands before), and the serving loop
// between the lane's batches (its share).
enum class Stage : size_t { kRead, kNumbers, kConvert, kRun, kReply, kPublish, kLoop };
inline constexpr size_t kStageCount = 7;

inline constexpr const char* kStageNames[kStageCount] = {"read", "numbers", "convert", "run",
                                                         "reply", "publish", "loop"};

struct StageTotals {
  std::array<std::atomic<int64_t>, kStageCount> nanoseconds{};
  std::atomic<int64_t> requests{0};
};

// The process's totals (several servers in one process add up).
StageTotals& stage_totals();

// Charges the time since its last mark to a stage: one per batch, on the thread that serves it.
class StageClock {
 public:
  using Clock = std::chrono::steady_clock;
  StageClock() : last_(Clock::now()) {}
  void mark(Stage stage) {
    const Clock::time_point now = Clock::now();
    add(stage, now - last_);
    last_ = now;
  }
  // Charges `spent` to a stage.
  static void add(Stage stage, Clock::duration spent) {
    stage_totals().nanoseconds[static_cast<size_t>(stage)].fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(), std::memory_order_relaxed);
  }
  Clock::time_point last() const { return last_; }

 private:
  Clock::time_point last_;
};

}  // namespace mindtide
