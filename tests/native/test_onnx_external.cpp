#include "runtime/core/onnx_external.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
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

// Nesting counts as protobuf's parser counts it: 100 messages or groups below the model are read,
// 101 are not (onnxruntime and the onnx package agree).
TEST(OnnxExternal, NestingStopsWhereProtobufStops) {
  auto types = [](int below) {  // graph > value info > type, then sequence > type pairs, an odd one in a tensor type
    std::string t = (below - 3) % 2 ? ld(1, "") : "";
    for (int at = 3 + (below - 3) % 2; at < below; at += 2) t = ld(4, ld(1, t));
    return ld(7, ld(11, ld(2, t)));
  };
  EXPECT_EQ(external_data_files(types(100)).refusal, "");
  EXPECT_EQ(external_data_files(types(101)).refusal, "it nests messages deeper than 100 levels");
  auto groups = [](int n) {
    std::string g;
    for (int i = 0; i < n; ++i) g += varint(99 << 3 | 3);
    for (int i = 0; i < n; ++i) g += varint(99 << 3 | 4);
    return g;
  };
  EXPECT_EQ(external_data_files(groups(100)).refusal, "");
  EXPECT_EQ(external_data_files(groups(101)).refusal, "it nests messages deeper than 100 levels");
  EXPECT_EQ(external_data_files(ld(7, groups(99))).refusal, "");
  EXPECT_EQ(external_data_files(ld(7, groups(100))).refusal, "it nests messages deeper than 100 levels");
}

struct Unreadable {
  const char* label;
  std::string model;
  std::string refusal;
};

void PrintTo(const Unreadable& c, std::ostream* out) { *out << c.label; }

class UnreadableModels : public testing::TestWithParam<Unreadable> {};

// What protobuf refuses (onnxruntime says INVALID_PROTOBUF for each) anywhere in the schema, also
// in messages that hold no tensor; the same bytes in an unknown field or a string are skipped.
TEST_P(UnreadableModels, AreRefusedWithTheReason) {
  const ExternalDataFiles found = external_data_files(GetParam().model);
  EXPECT_TRUE(found.unreadable);
  EXPECT_EQ(found.refusal, GetParam().refusal);
}

const std::string kCut = ld(1, "ab").substr(0, 3);  // a field whose length runs past the end
const std::string kTensor = ld(8, "w") + vi(2, 1);
const std::string kZero(1, '\0');

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableModels,
    testing::Values(
        Unreadable{"float_data of 7 bytes", ld(7, ld(5, kTensor + ld(4, std::string(7, '\0')))),
                   "it holds a packed field of 4-byte numbers whose length is not a multiple of 4"},
        Unreadable{"double_data of 9 bytes", ld(7, ld(5, kTensor + ld(10, std::string(9, '\0')))),
                   "it holds a packed field of 8-byte numbers whose length is not a multiple of 8"},
        Unreadable{"dims cut inside a number", ld(7, ld(5, kTensor + ld(1, "\x82"))), "it ends inside a number"},
        Unreadable{"int64_data cut inside a number", ld(7, ld(5, kTensor + ld(7, "\x01\x80"))), "it ends inside a number"},
        Unreadable{"attribute floats of 3 bytes", ld(7, ld(1, ld(5, ld(7, "abc")))),
                   "it holds a packed field of 4-byte numbers whose length is not a multiple of 4"},
        Unreadable{"sparse dims cut", ld(7, ld(15, ld(3, "\xff"))), "it ends inside a number"},
        Unreadable{"six-byte length", ld(7, varint(8 << 3 | 2) + "\x81\x80\x80\x80\x80" + kZero + "w"),
                   "it holds a field length written in more than 5 bytes"},
        Unreadable{"ten-byte length", varint(6 << 3 | 2) + std::string(9, '\x80') + kZero,
                   "it holds a field length written in more than 5 bytes"},
        Unreadable{"length of 2 GiB", varint(6 << 3 | 2) + "\x80\x80\x80\x80\x08", "it holds a field longer than 2 GiB"},
        Unreadable{"six-byte length in a group", varint(99 << 3 | 3) + varint(1 << 3 | 2) + "\x80\x80\x80\x80\x80" + kZero +
                                                    varint(99 << 3 | 4),
                   "it holds a field length written in more than 5 bytes"},
        Unreadable{"cut opset id", ld(8, kCut), "it ends inside a field"},
        Unreadable{"cut metadata entry", ld(14, kCut), "it ends inside a field"},
        Unreadable{"cut graph input", ld(7, ld(11, kCut)), "it ends inside a field"},
        Unreadable{"cut type of an input", ld(7, ld(11, ld(2, ld(4, ld(1, ld(1, ld(2, ld(1, kCut)))))))),
                   "it ends inside a field"},
        Unreadable{"cut tensor segment", ld(7, ld(5, ld(3, kCut))), "it ends inside a field"},
        Unreadable{"cut sharding in a function's node", ld(25, ld(7, ld(10, ld(2, ld(3, ld(2, "\x80")))))),
                   "it ends inside a number"}));

TEST(OnnxExternal, MalformedBytesWhereProtobufDoesNotLookAreSkipped) {
  for (const std::string& model : {ld(6, kCut), ld(99, kCut), ld(7, ld(5, kTensor + vi(4, 1))), ld(7, ld(5, ld(8, kCut)))})
    EXPECT_EQ(external_data_files(model).refusal, "");
}

TEST(OnnxExternal, UnreadableBytesComeBeforeAFileNameThatIsMissing) {
  const ExternalDataFiles found = external_data_files(ld(7, ld(5, vi(14, 1)) + ld(11, kCut)));
  EXPECT_TRUE(found.unreadable);
  EXPECT_EQ(found.refusal, "it ends inside a field");
}

TEST(OnnxExternal, AnExternalTensorWithoutAFileIsRefusedButRead) {
  const ExternalDataFiles found = external_data_files(ld(7, ld(5, vi(14, 1))));
  EXPECT_FALSE(found.unreadable);
  EXPECT_EQ(found.refusal, "a tensor of the model lies in external data that names no file");
}

}  // namespace
}  // namespace nuvra::core
