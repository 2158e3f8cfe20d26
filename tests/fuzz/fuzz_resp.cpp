// The RESP reader on any bytes: a reply it takes, written again, reads as the same reply; every
// shorter prefix of it is incomplete, never an error; commands written by the writer read back
// as their arguments.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <string>
#include <vector>

#include "check.h"
#include "runtime/core/resp.h"

using namespace nuvra::core::resp;

namespace {

// Nested arrays are written by recursion, each element straight after the array's count line.
void write(std::string& out, const Value& v) {
  // The longest long long takes 20 characters with its sign, so to_chars cannot run out of room.
  char digits[24];
  auto number = [&](char kind, long long n) {
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    out += kind;
    out.append(digits, r.ptr);
    out += "\r\n";
  };
  switch (v.kind) {
    case Value::Kind::kSimple: out += '+', out += v.text, out += "\r\n"; break;
    case Value::Kind::kError: out += '-', out += v.text, out += "\r\n"; break;
    case Value::Kind::kInteger: number(':', v.integer); break;
    case Value::Kind::kBulk:
      // The length counts bytes, so a text may itself hold line ends: "a\r\nb" is written with
      // length 4.
      number('$', static_cast<long long>(v.text.size()));
      out += v.text;
      out += "\r\n";
      break;
    case Value::Kind::kNil: out += "$-1\r\n"; break;
    case Value::Kind::kArray:
      number('*', static_cast<long long>(v.items.size()));
      for (const Value& item : v.items) write(out, item);
      break;
  }
}

// Compares every field whatever the kind, and the item counts before the items, so the loop cannot
// index past the end of b.
bool same(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.text != b.text || a.integer != b.integer || a.items.size() != b.items.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!same(a.items[i], b.items[i])) return false;
  return true;
}

// 0 while incomplete, -1 on a protocol error, else the bytes taken.
long long parse(std::string_view data, Value& out) {
  // Turning the exception into -1 lets callers tell malformed bytes from ones that merely stop too
  // soon.
  try {
    return static_cast<long long>(Parser::parse(data, out));
  } catch (const ProtocolError&) {
    return -1;
  }
}

void reply(std::string_view data) {
  Value v;
  const long long taken = parse(data, v);
  // Past this point whole has at least one byte, so whole.size() - 1 below cannot wrap.
  if (taken <= 0) return;
  FUZZ_CHECK(static_cast<size_t>(taken) <= data.size());
  const std::string_view whole = data.substr(0, static_cast<size_t>(taken));
  // For ":42\r\n", 5 bytes, the cuts are 4, 2 and 1. A cut that is not shorter than the reply is
  // skipped, as it would be no prefix.
  for (size_t cut : {whole.size() - 1, whole.size() / 2, size_t{1}}) {
    if (cut >= whole.size()) continue;
    Value part;
    FUZZ_CHECK(parse(whole.substr(0, cut), part) == 0);
  }
  std::string written;
  write(written, v);
  Value again;
  // The whole written text must be taken, with nothing left over. Only the values are compared,
  // not the bytes with those first read.
  FUZZ_CHECK(parse(written, again) == static_cast<long long>(written.size()));
  FUZZ_CHECK(same(v, again));
}

void command(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> args;
  while (in.remaining_bytes() > 0 && args.size() < 64) args.push_back(in.ConsumeRandomLengthString(512));
  std::string out;
  // The argument count is given up front, so exactly that many arg calls must follow before out is
  // a complete command.
  Command c(out, args.size());
  for (const std::string& a : args) c.arg(a);
  Value v;
  // With no arguments this must still read as a complete, empty array.
  FUZZ_CHECK(parse(out, v) == static_cast<long long>(out.size()));
  FUZZ_CHECK(v.kind == Value::Kind::kArray && v.items.size() == args.size());
  for (size_t i = 0; i < args.size(); ++i)
    FUZZ_CHECK(v.items[i].kind == Value::Kind::kBulk && v.items[i].text == args[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reply(std::string_view(reinterpret_cast<const char*>(data), size));
  command(data, size);
  return 0;
}
