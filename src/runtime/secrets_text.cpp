#include <string>
#include <string_view>

#include "runtime/secrets.h"

namespace nuvra {
namespace {

// The password (or lone token) of a URL's user part, empty when it has none.
std::string_view url_password(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view user = authority.substr(0, at);
  const size_t colon = user.find(':');
  return colon == std::string_view::npos ? user : user.substr(colon + 1);
}

}  // namespace

std::string mask_url_password_in(std::string_view url, std::string text) {
  const std::string_view password = url_password(url);
  if (password.empty()) return text;
  constexpr std::string_view kMask = "**********";
  for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + kMask.size()))
    text.replace(at, password.size(), kMask);
  return text;
}

}  // namespace nuvra
