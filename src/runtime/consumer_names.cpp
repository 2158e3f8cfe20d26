#include "runtime/consumer_names.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/argcheck.h"

namespace nuvra {
namespace {

constexpr const char* kNamedFor = "_consumer_name_pid";

std::string random_hex() {
  std::array<unsigned char, 6> bytes{};
  // getrandom reads at most 256 bytes in one call without being interrupted.
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    const uint64_t fallback = reinterpret_cast<uintptr_t>(&bytes) ^ static_cast<uint64_t>(getpid()) << 32;
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(fallback >> (8 * i));
  }
  std::string out;
  char pair[3];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

std::string host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "host";
  return name.data();
}

}  // namespace

py::str unique_consumer_name() {
  const std::string name = "consumer-" + host_name() + "-" + std::to_string(getpid()) + "-" + random_hex();
  // A host name is bytes: those UTF-8 cannot read are kept escaped ("\xff"), as text any client can send.
  PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "backslashreplace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

void give_consumer_name(py::handle holder) {
  py::str name = unique_consumer_name();
  holder.attr("consumer_name") = name;
  holder.attr(kNamedFor) = py::make_tuple(getpid(), name);
}

void renew_consumer_name(py::handle holder) {
  py::object given = nuvra::attr_or(holder, kNamedFor, py::none());
  if (!PyTuple_Check(given.ptr()) || py::len(given) != 2) return;
  if (int_argument<long>(given[py::int_(0)], kNamedFor) == getpid()) return;
  // A name set after the default one was given is the caller's own.
  py::object current = holder.attr("consumer_name");
  if (!current.equal(given[py::int_(1)])) return;
  give_consumer_name(holder);
}

}  // namespace nuvra
