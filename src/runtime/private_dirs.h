// Folders the kit keeps for the current user alone: never a fixed shared name under /tmp.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// "$XDG_CACHE_HOME/nuvra_core" (else "~/.cache/nuvra_core"): where the kit's per-user caches live.
NUVRA_API py::object user_cache_root();

// "$XDG_CACHE_HOME/nuvra_core/<name>" (else "~/.cache/nuvra_core/<name>"), made with mode 0700
// when missing, as the path with the links above it resolved. Refused (a plain Exception naming the folder)
// when it is a link or no folder, or belongs to another user; a folder open to others is narrowed
// to 0700. A user without a usable home (no home, the folder cannot be made: an OSError, or
// another user could change the way to it: a folder on it not this user's or root's, or writable
// by others without the sticky bit) gets "<name>" in one private folder of this process instead
// (mkdtemp), removed when the process that made it ends however it ends; one warning line per name
// says where it went. That private folder is made in the temporary folder when only this user and
// root can change it, else in the first such of /tmp, /var/tmp and /usr/tmp (one warning line).
NUVRA_API py::object user_cache_folder(std::string_view name);

// "<name>" in that same private folder of this process, made 0700 when missing and removed with it
// when the process ends, a kill included: for working folders nobody else may take in or keep.
NUVRA_API py::object process_folder(std::string_view name);

// A folder the kit writes into for the current user: made (mode 0700) when missing; refused,
// naming `what`, when it is a symbolic link (PermissionError), no folder (NotADirectoryError) or
// another user's (PermissionError), since whoever controls it controls what is written there.
// With `narrow`, a folder open to others is narrowed to 0700.
NUVRA_API void require_own_folder(const std::string& dir, const std::string& what, bool narrow);

}  // namespace nuvra
