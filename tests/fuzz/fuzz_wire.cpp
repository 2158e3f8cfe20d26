// The wire reader on any bytes, and the writer on any sequence of fields and nested messages.
// What the reader accepts the writer writes back (byte for byte when every varint was minimal);
// what the writer writes the reader reads back field for field.
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "runtime/core/wire.h"
#include "wire_fields.h"

using namespace nuvra::wire;
using fuzzing::write_field;

namespace {

bool same(const Field& a, const Field& b) {
  return a.number == b.number && a.type == b.type && a.value == b.value && a.payload == b.payload;
}

std::vector<Field> fields_of(std::string_view data) {
  std::vector<Field> out;
  Reader r(data);
  while (!r.done()) {
    out.push_back(r.next());
    // Field numbers no writer can write would alias real fields once truncated.
    FUZZ_CHECK(out.back().number >= 1 && out.back().number <= (1u << 29) - 1);
  }
  return out;
}

// The map-entry shortcut reads what the general walk reads, and fails where it fails.
void check_entry(std::string_view payload) {
  Entry general;
  bool ok = true;
  try {
    Reader r(payload);
    while (!r.done()) {
      Field f = r.next();
      if (f.number == 1) general.key = f.payload;
      else if (f.number == 2) general.value = f.payload;
    }
  } catch (const DecodeError&) {
    ok = false;
  }
  try {
    const Entry e = read_entry(payload);
    FUZZ_CHECK(ok);
    FUZZ_CHECK(e.key == general.key && e.value == general.value);
  } catch (const DecodeError&) {
    FUZZ_CHECK(!ok);
  }
}

void read_back(std::string_view data) {
  std::vector<Field> fields;
  try {
    fields = fields_of(data);
  } catch (const DecodeError&) {
    return;
  }
  Writer w;
  for (const Field& f : fields) write_field(w, f);
  const std::string& out = w.buffer();
  // Written minimally, so never longer; what it wrote reads as the same fields and writes
  // back byte for byte (a longer input may differ: overlong varints, or bits past the 64th).
  FUZZ_CHECK(out.size() <= data.size());
  const std::vector<Field> again = fields_of(out);
  FUZZ_CHECK(again.size() == fields.size());
  for (size_t i = 0; i < fields.size(); ++i) FUZZ_CHECK(same(fields[i], again[i]));
  Writer w2;
  for (const Field& f : again) write_field(w2, f);
  FUZZ_CHECK(w2.buffer() == out);
  for (const Field& f : fields) {
    if (f.type != kLengthDelimited) continue;
    check_entry(f.payload);
    try {
      each_varint(f, [](uint64_t) {});
    } catch (const DecodeError&) {
    }
    try {
      each_double(f, [](double) {});
    } catch (const DecodeError&) {
    }
  }
}

// What a writer program is expected to produce: fields, some of them nested messages.
struct Node {
  struct Item {
    Field field;
    std::string bytes;
    std::unique_ptr<Node> child;
  };
  std::vector<Item> items;
};

class Held final : public Writer::Source {
 public:
  explicit Held(std::string content) : content_(std::move(content)) {}
  std::string_view content() const override { return content_; }

 private:
  std::string content_;
};

void expect(const Node& node, std::string_view data, int depth) {
  FUZZ_CHECK(depth < 200);
  const std::vector<Field> fields = fields_of(data);
  FUZZ_CHECK(fields.size() == node.items.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const Node::Item& item = node.items[i];
    FUZZ_CHECK(fields[i].number == item.field.number && fields[i].type == item.field.type);
    if (item.child) {
      expect(*item.child, fields[i].payload, depth + 1);
    } else if (item.field.type == kLengthDelimited) {
      FUZZ_CHECK(fields[i].payload == item.bytes);
    } else {
      FUZZ_CHECK(fields[i].value == item.field.value);
    }
  }
}

void write_program(FuzzedDataProvider& in) {
  Writer w;
  Node root;
  std::vector<std::pair<Node*, size_t>> open{{&root, 0}};
  int big = 0;
  while (in.remaining_bytes() > 0) {
    Node& at = *open.back().first;
    const uint32_t number = in.ConsumeIntegralInRange<uint32_t>(1, (1u << 29) - 1);
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0: {
        const uint64_t v = in.ConsumeIntegral<uint64_t>() >> in.ConsumeIntegralInRange(0, 63);
        w.uint_field(number, v);
        at.items.push_back({Field{number, kVarint, v, {}}, {}, nullptr});
        break;
      }
      case 1: {
        const double d = in.ConsumeFloatingPoint<double>();
        w.double_field(number, d);
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        at.items.push_back({Field{number, kFixed64, bits, {}}, {}, nullptr});
        break;
      }
      case 2:
      case 3: {
        // Sizes around the one-byte length limit, and a few past the two-byte one.
        const bool large = big < 4 && in.ConsumeIntegralInRange(0, 7) == 0;
        big += large;
        const size_t size = in.ConsumeIntegralInRange<size_t>(0, large ? 70000 : 300);
        std::string content(size, static_cast<char>(in.ConsumeIntegral<uint8_t>()));
        if (in.ConsumeBool()) w.bytes_field(number, content);
        else w.bytes_field(number, content.size(), std::make_unique<Held>(content));
        at.items.push_back({Field{number, kLengthDelimited, 0, {}}, std::move(content), nullptr});
        break;
      }
      case 4:
      case 5:
        if (open.size() < 150) {
          auto child = std::make_unique<Node>();
          Node* c = child.get();
          at.items.push_back({Field{number, kLengthDelimited, 0, {}}, {}, std::move(child)});
          open.push_back({c, w.begin(number)});
        }
        break;
      case 6:
        if (open.size() > 1) {
          w.end(open.back().second);
          open.pop_back();
        }
        break;
    }
  }
  while (open.size() > 1) {
    w.end(open.back().second);
    open.pop_back();
  }
  std::string flat(w.size(), '\0');
  w.copy_to(flat.data());
  FUZZ_CHECK(flat == w.buffer());
  expect(root, flat, 0);
  // Minimal bytes, so the reader's fields written again are the same bytes.
  Writer again;
  for (const Field& f : fields_of(flat)) write_field(again, f);
  FUZZ_CHECK(again.buffer() == flat);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_back(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  write_program(in);
  return 0;
}
