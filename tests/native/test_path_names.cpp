#include "runtime/core/path_names.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

namespace nuvra::core {
namespace {

struct Case {
  std::string_view name;
  bool safe;
};

void PrintTo(const Case& c, std::ostream* out) { *out << '"' << c.name << '"' << (c.safe ? " safe" : " refused"); }

class PathNames : public testing::TestWithParam<Case> {};

TEST_P(PathNames, StaysInsideTheDirectory) { EXPECT_EQ(is_safe_path_name(GetParam().name), GetParam().safe); }

INSTANTIATE_TEST_SUITE_P(Table, PathNames,
                         testing::Values(Case{"team", true}, Case{"", false}, Case{"drone-1", true},
                                         Case{"..x", true}, Case{"x..", true}, Case{".hidden", true},
                                         Case{".", false}, Case{"..", false}, Case{"../x", false},
                                         Case{"/abs", false}, Case{"a/b", false}, Case{"x/", false},
                                         Case{"a\\b", false}, Case{"..\\x", false}));

}  // namespace
}  // namespace nuvra::core
