#pragma once
// Redirect chains on a loopback server. "/redirect/<status>/<n>?to=<target>" answers <status>,
// with a body, and a Location that leads through n - 1 more redirects of that status to <target>
// (taken as given: absolute, relative, or any other text). Between hops the Location is relative,
// so relative and absolute forms are both followed. Register before any catch-all route.

#include <httplib.h>

#include <string>

namespace kivo::test {

inline std::string queryEncoded(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// The path of a chain of `hops` redirects of `status` ending at `target`.
inline std::string redirectPath(int status, int hops, const std::string& target) {
    return "/redirect/" + std::to_string(status) + "/" + std::to_string(hops) + "?to=" + queryEncoded(target);
}

inline void addRedirects(httplib::Server& server) {
    server.Get(R"(/redirect/(\d+)/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        int status = std::stoi(request.matches[1]);
        int hops = std::stoi(request.matches[2]);
        auto target = request.get_param_value("to");
        response.status = status;
        response.set_header("Location", hops > 1 ? std::to_string(hops - 1) + "?to=" + queryEncoded(target) : target);
        response.set_content("<html>Moved</html>", "text/html");
    });
}

}  // namespace kivo::test
