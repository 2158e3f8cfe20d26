// Field numbers of the brevantic.v1 messages (proto/brevantic/v1/main.proto).
#pragma once

#include <cstdint>

namespace nuvra::wire::schema {

namespace data_type {
constexpr uint32_t kBool = 1, kUint32 = 2, kUint64 = 3, kInt32 = 4, kInt64 = 5, kFloat = 6, kDouble = 7,
                   kString = 8, kBytes = 9, kTuple = 10, kArray = 11, kMap = 12, kNone = 13, kSpace = 14;
}
namespace tuple {
constexpr uint32_t kValues = 1;
}
namespace map {
constexpr uint32_t kValues = 1, kKeys = 2;
constexpr uint32_t kEntryKey = 1, kEntryValue = 2;  // of every map entry
}
namespace stringified {
constexpr uint32_t kValue = 1;
}
namespace array {
constexpr uint32_t kValues = 1, kDtype = 2, kShape = 3;
}
namespace numpy_array {
constexpr uint32_t kDtype = 1, kShape = 2, kValues = 3;
}
namespace space {  // also SpaceInfo
constexpr uint32_t kBox = 1, kDict = 2, kDiscrete = 3, kGraph = 4, kFlagvector = 5, kPickvector = 6, kSequence = 7,
                   kText = 8, kTuple = 9, kConstant = 10, kSpace = 11;
}
namespace box {
constexpr uint32_t kLow = 1, kHigh = 2, kShape = 3, kSeed = 4, kDtype = 5;
constexpr uint32_t kBoundsValues = 1, kBoundsRaw = 2;
}
namespace discrete {
constexpr uint32_t kN = 1, kStart = 2, kSeed = 3, kDtype = 4;
}
namespace multi_binary {
constexpr uint32_t kN = 1, kShaped = 2;
}
namespace multi_discrete {
constexpr uint32_t kNvec = 1, kStart = 2, kShape = 3, kDtype = 4;
}
namespace text {
constexpr uint32_t kMaxLength = 1, kMinLength = 2, kCharset = 3;
}
namespace space_tuple {
constexpr uint32_t kSpaces = 1, kSeed = 2;
}
namespace space_dict {
constexpr uint32_t kSpaces = 1, kKeys = 2;
}
namespace sequence {
constexpr uint32_t kSpace = 1, kMaxLength = 2, kStack = 3;
}
namespace graph {
constexpr uint32_t kNodes = 1, kEdges = 2, kNodeSpace = 3, kEdgeSpace = 4;
}
namespace graph_node {
constexpr uint32_t kName = 1, kInputSpaces = 2, kOutputSpaces = 3, kKwargs = 4, kKwargKeys = 5;
}
namespace graph_kwarg {
constexpr uint32_t kText = 1, kSpace = 2;
}
namespace graph_edge {
constexpr uint32_t kSource = 1, kTarget = 2;
}
namespace constant {
constexpr uint32_t kConstant = 1;
}

}  // namespace nuvra::wire::schema
