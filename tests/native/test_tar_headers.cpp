#include "runtime/core/tar_headers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace nuvra::core {
namespace {

std::string record(const std::string& keyword, const std::string& value) {
  const std::string body = " " + keyword + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::vector<std::pair<std::string, std::string>> records_of(const PaxRecords& parsed) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PaxRecord& r : parsed.records) out.emplace_back(r.keyword, r.value);
  return out;
}

TEST(PaxRecords, AreReadWithWhateverBytesTheirValuesHold) {
  const std::string value("a\0=b\n c", 7);
  const std::string header = record("path", value) + record("x", "") + std::string(300, '\0');
  const PaxRecords parsed = pax_records(header);
  EXPECT_EQ(parsed.refusal, "");
  EXPECT_EQ(records_of(parsed), (std::vector<std::pair<std::string, std::string>>{{"path", value}, {"x", ""}}));
  EXPECT_EQ(records_of(pax_records("")), (std::vector<std::pair<std::string, std::string>>{}));
  // tarfile stops where a record would start with a NUL: what follows is padding.
  const std::string padded = record("a", "1") + std::string(1, '\0') + "garbage";
  EXPECT_EQ(pax_records(padded).refusal, "");
}

struct Malformed {
  const char* label;
  std::string data;
  std::string refusal;
};

void PrintTo(const Malformed& c, std::ostream* out) { *out << c.label; }

class MalformedPaxRecords : public testing::TestWithParam<Malformed> {};

// Framed as tarfile frames them since CPython 3.12.6 (before, some of these took it quadratic time).
TEST_P(MalformedPaxRecords, AreRefusedWithWhereAndWhy) {
  const PaxRecords parsed = pax_records(GetParam().data);
  EXPECT_EQ(parsed.refusal, GetParam().refusal);
  EXPECT_TRUE(parsed.records.empty());
}

const std::string kNoLength = "no length of at most 20 digits and a space";
const std::string kPast = "its length runs past the header";
const std::string kNoRecord = "it is no 'keyword=value' ended by a newline";

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedPaxRecords,
    testing::Values(
        Malformed{"digits alone", std::string(200000, '1'), "holds a malformed record at byte 0: " + kNoLength},
        Malformed{"21 digits", std::string(21, '0') + "5 x=\n", "holds a malformed record at byte 0: " + kNoLength},
        Malformed{"no space", "12path=x\n", "holds a malformed record at byte 0: " + kNoLength},
        Malformed{"a sign", "+5 x=\n", "holds a malformed record at byte 0: " + kNoLength},
        Malformed{"past the end", "99 path=x\n", "holds a malformed record at byte 0: " + kPast},
        Malformed{"past 64 bits", "18446744073709551617 x=\n", "holds a malformed record at byte 0: " + kPast},
        Malformed{"20 nines", std::string(20, '9') + " x=\n", "holds a malformed record at byte 0: " + kPast},
        Malformed{"zero", "0 x=\n", "holds a malformed record at byte 0: it is shorter than 5 bytes"},
        Malformed{"many short records", [] {
                    std::string d;
                    for (int i = 0; i < 100000; ++i) d += "3 ";
                    return d + "=";
                  }(), "holds a malformed record at byte 0: it is shorter than 5 bytes"},
        Malformed{"no equals", "6 path\n", "holds a malformed record at byte 0: " + kNoRecord},
        Malformed{"empty keyword", "6 =abc\n", "holds a malformed record at byte 0: " + kNoRecord},
        Malformed{"no newline", "9 path=xy", "holds a malformed record at byte 0: " + kNoRecord},
        Malformed{"length inside its own digits", "00005 x=\n", "holds a malformed record at byte 0: " + kNoRecord},
        Malformed{"a good record then a bad one", record("a", "1") + "5 x=y",
                  "holds a malformed record at byte 6: " + kNoRecord}));

// Linear in the header, whatever it holds: a megabyte of the worst forms in well under a second.
TEST(PaxRecords, TakeTimeLinearInTheirSize) {
  std::vector<std::string> headers{std::string(kMaxPaxHeaderBytes, '7'),
                                   record("comment", std::string(kMaxPaxHeaderBytes - 20, '1'))};
  std::string many;
  while (many.size() < kMaxPaxHeaderBytes) many += record("k", "1");
  headers.push_back(many);
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& h : headers) pax_records(h);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
  EXPECT_EQ(pax_records(many).records.size(), many.size() / 6);
}

TEST(SparseMaps, AreListsOfPlainNumbers) {
  using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(sparse_map_01("4997120,4096,10485760,0"), (Pairs{{4997120, 4096}, {10485760, 0}}));
  for (const char* bad : {"", "1", "1,2,3", "1,,2,3", "1, 2", "+1,2", "1_0,2", "99999999999999999999,1"})
    EXPECT_EQ(sparse_map_01(bad), std::nullopt) << bad;
  EXPECT_EQ(sparse_number("9223372036854775807"), 9223372036854775807LL);
  EXPECT_EQ(sparse_number("9999999999999999999"), std::nullopt);
}

// Format 1.0 is read block by block, as tarfile reads it: the count's line in the first block, the
// map in the fewest blocks that hold it whole.
TEST(SparseMaps, Format10IsReadInTheBlocksThatHoldIt) {
  using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
  std::string text = "2\n0\n512\n1024\n0\n";
  SparseMap10 map;
  map.add(text + std::string(512 - text.size(), '\0'));
  EXPECT_FALSE(map.wants_more());
  EXPECT_EQ(map.pairs(), (Pairs{{0, 512}, {1024, 0}}));

  std::string many = "200\n";
  for (int i = 0; i < 400; ++i) many += std::to_string(i) + "\n";
  many += std::string(-many.size() % 512, '\0');
  SparseMap10 blocks;
  std::size_t read = 0;
  for (; blocks.wants_more() || read == 0; read += 512) blocks.add(many.substr(read, 512));
  EXPECT_EQ(read, many.size());
  ASSERT_TRUE(blocks.pairs());
  EXPECT_EQ(blocks.pairs()->back(), (std::pair<std::int64_t, std::int64_t>{398, 399}));

  for (const std::string& bad : {std::string(512, '1'), std::string("x\n"), std::string("1\n5\n-3\n"),
                                 std::to_string(kMaxSparseMapBytes) + "\n"}) {
    SparseMap10 m;
    m.add(bad);
    EXPECT_EQ(m.pairs(), std::nullopt) << bad.substr(0, 20);
  }
  // A map that never ends stops at its bound.
  SparseMap10 endless;
  endless.add("3\n");
  std::size_t blocks_read = 1;
  for (; endless.wants_more(); ++blocks_read) endless.add(std::string(512, '1'));
  EXPECT_LE(blocks_read * 512, kMaxSparseMapBytes + 1024);
  EXPECT_EQ(endless.pairs(), std::nullopt);
}

}  // namespace
}  // namespace nuvra::core
