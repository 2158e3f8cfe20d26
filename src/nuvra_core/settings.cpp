// nuvra_core.settings: package-wide settings, read from the environment at every access.
#include <cctype>
#include <cstdlib>
#include <string>

#include "runtime/module.h"

namespace {

enum class Kind { kText, kOptionalText, kFlag, kMode };

struct Setting {
  const char* name;  // the attribute, and the environment variable
  Kind kind;
  const char* fallback;  // nullptr: None
  bool empty_is_value = false;  // the empty text is a value of its own, not "unset"
};

// Every setting the kit reads. Add a row to add a setting.
constexpr Setting kSettings[] = {
    {"NUVRA_ENV", Kind::kMode, "prod"},
    {"URL_API", Kind::kText, "http://localhost:8000"},
    {"NUVRA_PRINTS_ENABLED", Kind::kFlag, "true"},
    {"NUVRA_TELEMETRY_OPT_OUT", Kind::kFlag, "false"},
    {"NUVRA_HISTORIAN_MONIKER", Kind::kOptionalText, nullptr},
    {"NUVRA_HISTORIAN_TOPIC", Kind::kOptionalText, nullptr},
    {"NUVRA_BASE_DIR", Kind::kOptionalText, nullptr, true},  // "" is the working directory
    {"NUVRA_DISABLE_INSTALL_PACKAGES", Kind::kFlag, "false"},
    {"NUVRA_ALLOW_HTTP_PLUGINS", Kind::kFlag, "false"},
    {"NUVRA_REDIS_URL", Kind::kText, "redis://localhost:6379"},
    {"NUVRA_COMPUTE_URL", Kind::kOptionalText, nullptr},
    {"NUVRA_JOB_ID", Kind::kOptionalText, nullptr},
    {"NUVRA_TRAINING_ENVIRONMENT_GROUP", Kind::kText, "training.nuvra.io"},
    {"NUVRA_DOCKER_HUB_URL", Kind::kText, "https://hub.docker.com"},
};

const char* environment(const char* name, bool empty_is_value = false) {
  const char* value = std::getenv(name);
  return value != nullptr && (empty_is_value || *value != '\0') ? value : nullptr;
}

bool truthy(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

py::object read(const Setting& s, py::module_ m) {
  const char* raw = environment(s.name, s.empty_is_value);
  const char* text = raw != nullptr ? raw : s.fallback;
  switch (s.kind) {
    case Kind::kFlag:
      return py::bool_(truthy(text));
    case Kind::kMode: {
      // A known environment is its enum member; anything else stays text.
      py::object mode = m.attr("TrainerMode");
      for (auto member : mode) {
        if (nuvra::str_text(member.attr("value")) == text) return py::reinterpret_borrow<py::object>(member);
      }
      return py::str(text);
    }
    case Kind::kText:
    case Kind::kOptionalText:
      break;
  }
  return text != nullptr ? py::object(py::str(text)) : py::object(py::none());
}

// The run id: NUVRA_RUN_ID when set, else one id made for this process.
std::string run_id() {
  if (const char* raw = environment("NUVRA_RUN_ID")) return raw;
  return nuvra::once([] { return nuvra::str_text(py::module_::import("uuid").attr("uuid4")().attr("hex")); });
}

}  // namespace

NUVRA_MODULE(settings, m) {
  m.doc() = "Package-wide settings; each attribute of `settings` is read from the environment when used.";
  nuvra::text_enum(m, "TrainerMode", "The deployment environments.",
                   {{"LOCAL", "local"}, {"DEV", "dev"}, {"STAGING", "staging"}, {"PROD", "prod"}});

  nuvra::Class settings(m, "Settings");
  settings.doc("Package settings. Attributes are read from the environment variable of the same name at each access.");
  for (const Setting& s : kSettings) settings.property(s.name, [s, m](py::object) { return read(s, m); });
  settings.property("RUN_ID", [](py::object) { return run_id(); });
  settings.method("_enable_historian", {"self"}, [](py::object) {});
  settings.method("__repr__", {"self"}, [](py::object) { return std::string("Settings()"); });
  m.attr("settings") = settings.build()();

  nuvra::def(m, "get_nuvra_core_version", {}, []() -> std::string {
    try {
      return nuvra::str_text(nuvra::import("importlib.metadata", "version")("nuvra_core"));
    } catch (py::error_already_set& e) {
      nuvra::rethrow_unless_ordinary(e);  // an interrupt while the metadata is read is no missing install
      return "0.0.0";
    }
  }, "The installed version of nuvra_core, or '0.0.0' when it is not installed.");
}
