// Image references, read one way for every caller: the tag follows the last ":" after the last
// "/" (so a registry port is never a tag), a digest ("@") is kept whole, and a missing or empty
// tag means "latest".
#include <string>

#include "nuvra_core/utils/docker.h"
#include "runtime/argcheck.h"

namespace docker_util {

std::string ImageRef::joined() const { return repository + (digest ? "@" : ":") + tag; }

ImageRef parse_image_reference(const std::string& reference) {
  ImageRef ref;
  if (const auto at = reference.find('@'); at != std::string::npos) {
    ref.repository = reference.substr(0, at);
    ref.tag = reference.substr(at + 1);
    ref.tagged = ref.digest = !ref.tag.empty();
  } else {
    const auto slash = reference.rfind('/');
    const auto colon = reference.rfind(':');
    const bool has_colon = colon != std::string::npos && (slash == std::string::npos || colon > slash);
    ref.repository = has_colon ? reference.substr(0, colon) : reference;
    ref.tag = has_colon ? reference.substr(colon + 1) : "";
    ref.tagged = !ref.tag.empty();
  }
  if (!ref.tagged) {
    ref.tag = "latest";
    ref.digest = false;
  }
  return ref;
}

namespace {

py::tuple split_image_reference(py::object reference) {
  nuvra::require_type(reference, &PyUnicode_Type, "reference");
  const ImageRef ref = parse_image_reference(nuvra::name_text(reference, "reference"));
  return py::make_tuple(ref.repository, ref.tag);
}

std::string image_reference(py::object image, py::object tag) {
  nuvra::require_type(image, &PyUnicode_Type, "image");
  nuvra::require_type(tag, &PyUnicode_Type, "tag");
  ImageRef ref = parse_image_reference(nuvra::name_text(image, "image"));
  if (!ref.tagged) {
    const std::string given = nuvra::name_text(tag, "tag");
    if (!given.empty()) {
      ref.tag = given;
      ref.digest = given.find(':') != std::string::npos;  // a tag never holds ":", a digest always does
    }
  }
  return ref.joined();
}

}  // namespace

void init_images(py::module_& m) {
  nuvra::def(m, "split_image_reference", {"reference: str"}, split_image_reference,
             "(repository, tag) of an image reference: 'registry:5000/img' -> ('registry:5000/img', 'latest'),\n"
             "'img@sha256:...' -> ('img', 'sha256:...'); a missing or empty tag is 'latest'.");
  nuvra::def(m, "image_reference", {"image: str", "tag: str = 'latest'"}, image_reference,
             "The full reference of image: its own tag or digest when it has one, else image:tag\n"
             "('latest' when tag is empty).");
}

}  // namespace docker_util
