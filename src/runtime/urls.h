// URLs as logs and error texts show them, and the platform's blob-proxy URL form:
// URL_API + "/v1/proxy/blob?url=" + the inner URL percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/export.h"

namespace nuvra {

// Whether the URL is a blob-proxy URL: by its parsed path (ending in "/v1/proxy/blob") and a
// "url" field of its query, never by text found anywhere in it.
NUVRA_API bool is_proxy_url(const std::string& url);
// Whether the URL's parsed host is 0.0.0.0 (a server of this machine on every interface),
// which downloads reach directly.
NUVRA_API bool names_unspecified_host(const std::string& url);
// The first non-empty "url" field of a URL's query, decoded once as form data.
NUVRA_API std::optional<std::string> proxy_field(const std::string& url);
// The URL that names the file: the first layer inside a blob-proxy address, unquoted; the
// URL itself when it is not one.
NUVRA_API std::string proxy_inner_url(const std::string& url);
// The one form in which any URL is shown (logs, errors, terminal lines, dumped settings): the
// password of the user part masked ("redis://user:**********@host", a lone token
// "**********@host"), the query's values hidden ("?<redacted>"); a blob-proxy URL shows its inner
// URL redacted the same way.
NUVRA_API std::string redacted_url(std::string_view url);
// Whether the URL carries a user part (a password or a token) that redacted_url masks.
NUVRA_API bool url_has_credentials(std::string_view url);
// Any text that may quote URLs (an exception's message, a peer's answer, a log line) with each
// "scheme://..." in it shown as redacted_url shows it; the rest of the text unchanged.
NUVRA_API std::string redacted_text(std::string_view text);

}  // namespace nuvra
