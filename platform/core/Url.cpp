/*
 * Wraps curl's URL API. Url::parse lets curl normalise the text, takes host, path, port and user
 * info from curl, and takes scheme and authority from the text as written. It refuses an http(s)
 * URL without a host. The other Url methods set the stored text into a fresh handle, change one
 * part, and send the result back through parse, so each Url's parts come from its own normalised
 * text. percentDecoded and fileUrl work on bytes alone.
 */
#include "platform/core/Url.h"

#include "platform/core/Ascii.h"

#include <curl/curl.h>

#include <memory>

namespace kivo::platform {
namespace {

// Owns a CURLU that is null when curl_url() fails. get gives none when curl reports no such part,
// copying curl's string before freeing it.
struct UrlHandle {
    CURLU* handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(handle); }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(handle, part, &out, flags) != CURLUE_OK) return std::nullopt;
        std::string result(out);
        curl_free(out);
        return result;
    }
};

// The schemes whose URLs name a host. curl repairs such a URL written without one by reading
// the host from the path ("https:///api/x" and "https:/api/x" become "https://api/x"), so the
// text as written must carry "//" and a non-empty authority.
bool needsHost(std::string_view scheme) {
    return ascii::equalsIgnoringCase(scheme, "http") || ascii::equalsIgnoringCase(scheme, "https");
}

// The authority written after "//" at the start of `rest`; none without "//".
std::optional<std::string_view> writtenAuthority(std::string_view rest) {
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// The scheme of an absolute reference ("scheme:..."), or none for a relative one.
std::optional<std::string_view> schemeOf(std::string_view text) {
    // A scheme is a letter followed by letters, digits, "+", "-" or ".". "mailto:a" gives
    // "mailto", while "1x:y" and ":x" give none.
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !letter(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    return text.substr(0, colon);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    // An embedded NUL would cut the C string curl reads, so the text is refused rather than parsed
    // short.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    UrlHandle url;
    if (!url.handle) return std::nullopt;
    std::string owned(text);
    // CURLU_NON_SUPPORT_SCHEME lets curl accept schemes it cannot transfer.
    if (curl_url_set(url.handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;

    Url result;
    auto full = url.get(CURLUPART_URL);
    if (!full) return std::nullopt;
    result.text_ = std::move(*full);
    result.host_ = url.get(CURLUPART_HOST).value_or("");
    result.path_ = url.get(CURLUPART_PATH).value_or("");
    if (auto port = url.get(CURLUPART_PORT)) result.port_ = std::stoi(*port);
    result.hasUserInfo_ = url.get(CURLUPART_USER).has_value() || url.get(CURLUPART_PASSWORD).has_value();

    // Scheme and authority come from the text as written, not curl's repaired form. "https:/api/x"
    // has no "://", so its authority stays empty and it is refused below, although curl would read
    // host "api".
    auto colon = owned.find(':');
    result.scheme_ = colon == std::string::npos ? std::string() : owned.substr(0, colon);
    if (colon != std::string::npos && owned.compare(colon, 3, "://") == 0) {
        auto start = colon + 3;
        auto end = owned.find_first_of("/?#", start);
        result.authority_ = owned.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    if (needsHost(result.scheme_) && (result.authority_.empty() || result.host_.empty())) return std::nullopt;
    return result;
}

std::string Url::lastPathComponent() const {
    // Trailing slashes are ignored. For "/a/b//", end is the "b" at 3 and start is the "/" at 2,
    // giving "b". An empty or all-slash path gives "".
    auto end = path_.find_last_not_of('/');
    if (end == std::string::npos) return {};
    auto start = path_.rfind('/', end);
    return path_.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::optional<Url> Url::appendingPathComponent(std::string_view component) const {
    UrlHandle url;
    if (curl_url_set(url.handle, CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::string path = path_;
    // One separator joins the old path and `component`, which is added as given, with no escaping
    // here.
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    if (curl_url_set(url.handle, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto full = url.get(CURLUPART_URL);
    if (!full) return std::nullopt;
    return parse(*full);
}

std::optional<Url> Url::replacingOrigin(const Url& origin) const {
    UrlHandle url;
    if (curl_url_set(url.handle, CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    // A null port clears any port of this URL, so only the origin's port, if any, remains.
    std::string port = origin.port_ ? std::to_string(*origin.port_) : std::string();
    if (curl_url_set(url.handle, CURLUPART_SCHEME, origin.scheme_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(url.handle, CURLUPART_HOST, origin.host_.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.handle, CURLUPART_PORT, origin.port_ ? port.c_str() : nullptr, 0) != CURLUE_OK)
        return std::nullopt;
    auto full = url.get(CURLUPART_URL);
    if (!full) return std::nullopt;
    return parse(*full);
}

bool sameOrigin(const Url& a, const Url& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

std::optional<Url> Url::resolving(std::string_view reference) const {
    if (reference.find('\0') != std::string_view::npos) return std::nullopt;
    UrlHandle url;
    if (curl_url_set(url.handle, CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    // A reference that names an empty host is refused as parse refuses it, before curl repairs it.
    auto scheme = schemeOf(reference);
    auto rest = scheme ? reference.substr(scheme->size() + 1) : reference;
    // The scheme is the reference's own, or this URL's for a relative reference.
    if (needsHost(scheme ? *scheme : scheme_)) {
        auto authority = writtenAuthority(rest);
        if (scheme ? !authority || authority->empty() : authority && authority->empty()) return std::nullopt;
    }
    std::string owned(reference);
    // With a URL already set, curl resolves a relative one against it.
    if (curl_url_set(url.handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto full = url.get(CURLUPART_URL);
    if (!full) return std::nullopt;
    // Parsed again so that the parts are read from the text a transfer will send.
    return parse(*full);
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int high = -1, low = -1;
        // Both digits must be present and hex. "a%41" gives "aA", while "%4" at the end or "%zz"
        // is copied literally.
        if (text[i] == '%' && i + 2 < text.size()) {
            high = hexValue(text[i + 1]);
            low = hexValue(text[i + 2]);
        }
        if (high >= 0 && low >= 0) {
            // "%2F" gives 2*16+15 = 47, which is "/".
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string fileUrl(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += char(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0xF];
        }
    }
    return url;
}

}  // namespace kivo::platform
