#include "platform/desktop/X11DraggingOffer.h"

#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Url.h"

#include <unicode/unistr.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace kivo::platform::x11drag {

namespace {

constexpr std::string_view kTexts[]{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};

// A URI list's line holds no space, control character or byte beyond ASCII: those of a link are
// percent-encoded, so that the list carries the link whole.
std::string uriLine(std::string_view link) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string line;
    for (unsigned char c : link) {
        if (c <= 0x20 || c >= 0x7F) {
            line += '%';
            line += hex[c >> 4];
            line += hex[c & 15];
        } else {
            line += char(c);
        }
    }
    return line;
}

// The links as browsers carry them: "text/x-moz-url" holds "link\ntitle" lines in UTF-16 (the
// host's order), "_NETSCAPE_URL" the same lines in UTF-8.
std::string linkLines(const std::vector<Offer::Link>& links) {
    std::string lines;
    for (const auto& link : links) {
        if (!lines.empty()) lines += '\n';
        lines += link.url + '\n' + link.title;
    }
    return lines;
}

std::string utf16(std::string_view utf8) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size())));
    return std::string(reinterpret_cast<const char*>(text.getBuffer()), std::size_t(text.length()) * 2);
}

}  // namespace

Offer Offer::gather(const std::vector<DraggingItem>& items) {
    Offer offer;
    if (!items.empty()) offer.image = items.front().image;
    std::vector<std::pair<std::string, const std::string*>> texts;
    for (const auto& item : items) {
        if (auto* strings = std::get_if<DragPasteboardItem>(&item.writer)) {
            auto* text = strings->string(pasteboard_type::string);
            auto* link = strings->string(pasteboard_type::url);
            if (text) texts.emplace_back(*text, link);
            if (link) offer.links.push_back({*link, text ? text->substr(0, text->find('\n')) : std::string()});
        } else if (auto* provider = std::get_if<FilePromiseProvider>(&item.writer)) {
            auto delegate = provider->delegate.lock();
            // A promise whose delegate is gone has no file to give.
            if (!delegate) continue;
            offer.promises.push_back({delegate, delegate->fileName(provider->fileType)});
        }
    }
    // Beside files each link travels in its item's text.
    bool linksInText = !offer.promises.empty();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& [text, link] = texts[i];
        if (i > 0) offer.text += "\n\n";
        offer.text += text;
        if (linksInText && link) offer.text += (text.empty() ? "" : "\n\n") + *link;
    }
    return offer;
}

std::vector<std::string_view> Offer::types() const {
    std::vector<std::string_view> types(std::begin(kTexts), std::end(kTexts));
    // Files travel by XDS alone, into the folder the drop target names. Beside them links travel
    // in the text alone: a target that takes a link type takes the drop for a link (or its
    // links for files) and fails or asks for no file.
    if (!promises.empty()) {
        types.push_back(kDirectSave);
    } else if (!links.empty()) {
        types.push_back("text/uri-list");
        types.push_back("text/x-moz-url");
        types.push_back("_NETSCAPE_URL");
    }
    return types;
}

std::optional<std::string> Offer::data(std::string_view type) const {
    if (std::find(std::begin(kTexts), std::end(kTexts), type) != std::end(kTexts)) return text;
    if (links.empty() || !promises.empty()) return std::nullopt;
    if (type == "text/uri-list") {
        std::string list;
        for (const auto& link : links) list += uriLine(link.url) + "\r\n";
        return list;
    }
    if (type == "text/x-moz-url") return utf16(linkLines(links));
    if (type == "_NETSCAPE_URL") return linkLines(links);
    return std::nullopt;
}

std::optional<std::string> localPath(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), uri.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return std::nullopt;
    uri.remove_prefix(scheme.size());
    auto slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") {
        char name[HOST_NAME_MAX + 1]{};
        if (::gethostname(name, sizeof name - 1) != 0 || host != name) return std::nullopt;
    }
    auto path = percentDecoded(uri.substr(slash));
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

}  // namespace kivo::platform::x11drag
