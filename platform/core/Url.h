#pragma once
// URLs, parsed once by curl's own parser so that the text a policy checks is the text a
// transfer sends.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

class Url {
public:
    // None when curl cannot parse the text as an absolute URL.
    static std::optional<Url> parse(std::string_view text);

    // The URL as curl will send it.
    const std::string& text() const { return text_; }
    // The scheme exactly as written.
    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    // The authority exactly as written (between "//" and the path).
    const std::string& authority() const { return authority_; }
    const std::string& path() const { return path_; }
    // The port when the URL writes one (an explicit default port included).
    std::optional<int> port() const { return port_; }
    bool hasUserInfo() const { return hasUserInfo_; }

    // The last non-empty segment of the path, or "" when there is none.
    std::string lastPathComponent() const;
    // The URL with `component` added to its path after a "/".
    std::optional<Url> appendingPathComponent(std::string_view component) const;
    // This URL with the scheme, host and port of `origin` (no port when it has none), everything
    // else kept; none when the result does not parse.
    std::optional<Url> replacingOrigin(const Url& origin) const;
    // `reference` (absolute, or relative as a Location header may be) resolved against this
    // URL; none when curl cannot parse the result.
    std::optional<Url> resolving(std::string_view reference) const;

private:
    std::string text_, scheme_, host_, authority_, path_;
    bool hasUserInfo_ = false;
    std::optional<int> port_;
};

// Whether two URLs have the same scheme, host and port, each as written: an absent port matches
// only an absent one, and letter case counts.
bool sameOrigin(const Url& a, const Url& b);

// The file URL of an absolute path: every byte outside the unreserved characters and "/"
// percent-encoded.
std::string fileUrl(std::string_view path);

// `text` with every "%" and two hex digits replaced by the byte they name; other text, a lone
// "%" included, stays as it is.
std::string percentDecoded(std::string_view text);

}  // namespace kivo::platform
