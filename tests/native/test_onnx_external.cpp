#include "runtime/core/onnx_external.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nuvra::core {
namespace {

std::string varint(std::uint64_t n) {
  std::string out;
  do {
    const auto low = static_cast<char>(n & 0x7f);
    n >>= 7;
    out += static_cast<char>(low | (n ? 0x80 : 0));
  } while (n);
  return out;
}
std::string ld(int number, const std::string& payload) { return varint(number << 3 | 2) + varint(payload.size()) + payload; }
std::string vi(int number, std::uint64_t value) { return varint(number << 3) + varint(value); }
std::string external(const std::string& location) {
  return ld(13, ld(1, "location") + ld(2, location)) + vi(14, 1);
}

// Many tensors, each its own file: found once each, in time linear in the model.
TEST(OnnxExternal, ManyTensorsInLinearTime) {
  std::string graph;
  for (int i = 0; i < 100000; ++i) graph += ld(5, external("w" + std::to_string(i) + ".bin"));
  graph += ld(5, external("w7.bin"));
  const std::string model = ld(7, graph);
  const auto start = std::chrono::steady_clock::now();
  const ExternalDataFiles found = external_data_files(model);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
  EXPECT_EQ(found.refusal, "");
  ASSERT_EQ(found.locations.size(), 100000u);
  EXPECT_EQ(found.locations[7], "w7.bin");
}

// Nesting is bounded: groups a million deep and graphs past 100 levels are refused, not recursed.
TEST(OnnxExternal, NestingIsBounded) {
  std::string groups;
  for (int i = 0; i < 1000000; ++i) groups += varint(99 << 3 | 3);
  ExternalDataFiles found = external_data_files(groups);
  EXPECT_TRUE(found.unreadable);
  EXPECT_EQ(found.refusal, "it nests messages deeper than 100 levels");

  auto nested = [](int levels) {
    std::string g = ld(5, external("deep.bin"));
    for (int i = 0; i < levels; ++i) g = ld(1, ld(5, ld(6, g)));  // graph > node > attribute > graph
    return ld(7, g);
  };
  found = external_data_files(nested(30));
  EXPECT_EQ(found.refusal, "");
  EXPECT_EQ(found.locations, std::vector<std::string>{"deep.bin"});
  found = external_data_files(nested(40));
  EXPECT_EQ(found.refusal, "it nests messages deeper than 100 levels");
}

TEST(OnnxExternal, AnExternalTensorWithoutAFileIsRefusedButRead) {
  const ExternalDataFiles found = external_data_files(ld(7, ld(5, vi(14, 1))));
  EXPECT_FALSE(found.unreadable);
  EXPECT_EQ(found.refusal, "a tensor of the model lies in external data that names no file");
}

}  // namespace
}  // namespace nuvra::core
