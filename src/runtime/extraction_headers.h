// What the extraction (extraction.cpp) shares with its reader of extended tar headers
// (extraction_headers.cpp). Internal to the runtime.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace nuvra::extraction_detail {

// A member name or a reason as a message shows it: bytes UTF-8 cannot hold and control
// characters (NUL, newline, escape...) as \xNN, so any terminal or log shows it as it is.
std::string shown(const std::string& bytes);

// The ValueError "Refusing archive member '<name>': <reason>".
[[noreturn]] void refuse_member(const std::string& name, const std::string& reason);

// A member's size in bytes: what tarfile read from its header (a base-256 field of any size and
// either sign) or from its pax "size"; out of range is a refusal naming the member.
std::int64_t size_field(pybind11::handle info);

// tarfile.TarInfo whose extended headers (pax, GNU long names, GNU sparse maps) the kit reads
// itself: bounded to what a legitimate archive needs, framed strictly, in time linear in their
// size on every interpreter, each refusal naming the member. For tarfile.open(tarinfo=...).
pybind11::object tarinfo_type();

}  // namespace nuvra::extraction_detail
