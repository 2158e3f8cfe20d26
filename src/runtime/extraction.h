// The kit's one archive extraction, and the size bounds of downloads and unpacking.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// The bounds, read from the environment at each use; a value that is not a positive whole
// number is a ValueError naming the setting.
//   NUVRA_MAX_DOWNLOAD_BYTES  (16 GiB)  the largest file a download stores
//   NUVRA_MAX_UNPACKED_BYTES  (16 GiB)  the most an archive may unpack to
//   NUVRA_MAX_UNPACK_RATIO    (100)     unpacked over packed size, for archives that unpack
//                                       past kUnpackRatioFloor
NUVRA_API std::int64_t max_download_bytes();
NUVRA_API std::int64_t max_unpacked_bytes();
NUVRA_API std::int64_t max_unpack_ratio();
inline constexpr std::int64_t kUnpackRatioFloor = 64LL << 20;
inline constexpr std::int64_t kMaxArchiveMembers = 100000;

// Unpacks the tar archive at `archive` (tarfile's `mode`: "r:gz", "r:*") into the existing folder
// `dest_dir`. Every member is checked lexically first (core/archive_members.h) and the bounds
// are checked while the member list is read, so a refusal (a ValueError naming the member or the
// bound) comes before anything is written. Members are then written below a descriptor of the
// destination that never follows a link on disk. With `strip_top_level`, members under one
// single top-level folder lose that prefix.
// What tarfile.is_tarfile tells (any compression), without reading more of the archive than the
// bounds allow: a header that would unpack past them is refused as extract_archive refuses it.
NUVRA_API bool is_tar_archive(py::handle archive);

NUVRA_API void extract_archive(py::handle archive, py::handle dest_dir, const char* mode, bool strip_top_level);

}  // namespace nuvra
