// A field as the reader gave it, written back by the writer.
#pragma once

#include <cstdint>

#include "runtime/core/wire.h"

namespace fuzzing {

inline void write_field(nuvra::wire::Writer& w, const nuvra::wire::Field& f) {
  using namespace nuvra::wire;
  switch (f.type) {
    case kVarint: w.uint_field(f.number, f.value); break;
    case kFixed64: {
      w.tag(f.number, kFixed64);
      const uint64_t v = f.value;
      w.fixed(&v, 8);
      break;
    }
    case kFixed32: {
      w.tag(f.number, kFixed32);
      const uint32_t v = static_cast<uint32_t>(f.value);
      w.fixed(&v, 4);
      break;
    }
    case kLengthDelimited: w.bytes_field(f.number, f.payload); break;
  }
}

}  // namespace fuzzing
