/*
 * Finds a desktop file by id across the XDG application folders, reads the Exec line of its
 * [Desktop Entry] group into an argument list, and starts that command detached. `launch` runs
 * `findDesktopFile`, then `desktopEntryCommand` (which calls `unescapeValue` and then
 * `parseExec`), then `launchDetached`. `waitForOwner` installs a NameOwnerChanged match before
 * asking NameHasOwner, then serves the bus until the name appears or the deadline passes. Every
 * error thrown is a PlatformError of this domain.
 */
#include "platform/desktop/HostLauncher.h"

#include "platform/core/PlatformError.h"
#include "platform/core/Spawn.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace kivo::platform::host_launcher {
namespace {

namespace fs = std::filesystem;

// A desktop file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxDesktopFile = 1 << 20;
// Subfolders of an application folder nest a level or two.
constexpr int kMaxDepth = 8;

PlatformError error(long code, std::string text) { return PlatformError(errorDomain, code, std::move(text)); }

// `rest` of the id inside `folder`: the file of that name, else a subfolder named by the text
// before one of its "-" holding the text after it.
std::optional<DesktopFile> findIn(int folder, const fs::path& path, const std::string& rest, int depth) {
    // The whole remaining id is tried as a plain file first, so "kde-a.desktop" is read as a file
    // of that name before kde/a.desktop is looked for; a read that does not return 0 falls through
    // to the subfolder search.
    if (folders::isFolderName(rest)) {
        std::string contents;
        if (folders::readRegularIn(folder, rest.c_str(), contents, kMaxDesktopFile) == 0)
            return DesktopFile{path / rest, std::move(contents)};
    }
    // Recursion stops after kMaxDepth levels of subfolders; the file at this level has still been
    // tried.
    if (depth >= kMaxDepth) return std::nullopt;
    // Each dash is tried in turn, left to right, as a folder separator. For "a-b-c.desktop" the
    // search tries folder a (for "b-c.desktop") and then folder a-b (for "c.desktop"), and the
    // first match wins.
    for (auto dash = rest.find('-'); dash != std::string::npos; dash = rest.find('-', dash + 1)) {
        auto name = rest.substr(0, dash);
        if (!folders::isFolderName(name)) continue;
        // O_NOFOLLOW refuses a subfolder that is a symbolic link; a name that cannot be opened as
        // a folder is skipped rather than failing the search.
        files::Fd child{::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (child.fd < 0) continue;
        if (auto found = findIn(child.fd, path / name, rest.substr(dash + 1), depth + 1)) return found;
    }
    return std::nullopt;
}

// The string escapes of a desktop file's value; an unknown one stays as written, for the Exec
// quoting beneath to read.
std::string unescapeValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // A backslash at the very end has nothing to escape, so it is copied as it is.
        if (c != '\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        switch (char next = value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        // An unknown escape such as backslash-quote keeps its backslash, so that `parseExec` can
        // later read it as an escaped quote inside double quotes.
        default:
            out += '\\';
            out += next;
        }
    }
    return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Carriage returns are trimmed too, so lines that end in CRLF compare equal to their keys and
// group names.
std::string_view trimmedBlanks(std::string_view text) {
    while (!text.empty() && (isBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The name may hold only letters, digits, '.', '_' and '-', up to 255 characters. No quote can
// then reach the match rule that `waitForOwner` builds by concatenation.
bool isValidBusName(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

// NameOwnerChanged carries the name, the old owner and the new owner. A non-empty new owner means
// the name has just been taken, so the callback sets the flag that `waitForOwner` loops on.
int onOwnerChanged(sd_bus_message* message, void* appeared, sd_bus_error*) {
    const char *name = nullptr, *from = nullptr, *to = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &from, &to) >= 0 && to && *to)
        *static_cast<bool*>(appeared) = true;
    return 0;
}

}  // namespace

std::string hostBundleIdentifier(const BundleInfo& bundle) {
    auto identifier = bundle.string("KivoHostBundleIdentifier");
    // An empty identifier counts as absent.
    if (identifier && !identifier->empty()) return *identifier;
    return builtInHostBundleIdentifier;
}

std::vector<fs::path> applicationFolders() {
    std::vector<fs::path> out{folders::dataHome() / "applications"};
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An unset or empty XDG_DATA_DIRS falls back to the default list.
    std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        auto colon = list.find(':');
        auto entry = list.substr(0, colon);
        // Empty and relative entries, such as those from "::" or a trailing ':', are skipped.
        if (entry.starts_with('/')) out.push_back(fs::path(entry) / "applications");
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    return out;
}

std::optional<DesktopFile> findDesktopFile(std::string_view desktopId) {
    // The id must be longer than ".desktop" itself, so that it has a name before the suffix. It
    // must hold no '/', so it names only entries inside each folder, and no NUL, which c_str would
    // cut short.
    if (desktopId.size() <= 8 || !desktopId.ends_with(".desktop") || desktopId.find('/') != std::string_view::npos ||
        desktopId.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string id(desktopId);
    for (auto& folder : applicationFolders()) {
        // The folders themselves are the user's and the system's, followed as the desktop does.
        files::Fd open{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (open.fd < 0) continue;
        if (auto found = findIn(open.fd, folder, id, 0)) return found;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> parseExec(std::string_view value) {
    auto text = unescapeValue(value);
    std::vector<std::string> command;
    std::string argument;
    bool inArgument = false;   // something, even an empty quote, was written
    bool onlyCodes = false;    // what was written so far is field codes alone
    bool quoted = false;
    // Closes the current argument. One with content, or with an explicit empty quote, is kept; one
    // made only of field codes is dropped. So `prog %U` gives {prog}, while `prog ""` gives {prog,
    // ""}.
    auto finish = [&] {
        if (inArgument && !(onlyCodes && argument.empty())) command.push_back(argument);
        argument.clear();
        inArgument = onlyCodes = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Unquoted blanks end an argument; a run of them adds nothing, because `finish` ignores an
        // argument that has not started.
        if (!quoted && isBlank(c)) {
            finish();
            continue;
        }
        if (!inArgument) onlyCodes = true;
        inArgument = true;
        if (c == '"') {
            quoted = !quoted;
            onlyCodes = false;
            continue;
        }
        // Inside quotes a backslash escapes only `"`, backtick, `$` and backslash; before any
        // other character the backslash is kept literally.
        if (quoted && c == '\\' && i + 1 < text.size() && std::strchr("\"`$\\", text[i + 1])) {
            argument += text[++i];
            onlyCodes = false;
            continue;
        }
        // A '%' at the very end, or one followed by a letter that is not a known field code, makes
        // the whole value malformed. Known codes are dropped without being replaced, and "%%"
        // gives "%".
        if (c == '%') {
            if (i + 1 == text.size()) return std::nullopt;
            char code = text[++i];
            if (code == '%') {
                argument += '%';
                onlyCodes = false;
            } else if (!std::strchr("fFuUickdDnNvm", code)) {
                return std::nullopt;
            }
            continue;
        }
        argument += c;
        onlyCodes = false;
    }
    if (quoted) return std::nullopt;
    finish();
    // The program must be a non-empty first argument, so a value that is only field codes, or that
    // starts with `""`, is refused.
    if (command.empty() || command.front().empty()) return std::nullopt;
    return command;
}

std::vector<std::string> desktopEntryCommand(std::string_view contents, const fs::path& path) {
    bool inEntry = false, seenEntry = false, hidden = false;
    std::optional<std::string_view> exec;
    while (!contents.empty()) {
        auto end = contents.find('\n');
        auto line = trimmedBlanks(contents.substr(0, end));
        contents = end == std::string_view::npos ? std::string_view{} : contents.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Only the first group of that name is the entry.
            inEntry = !seenEntry && line == "[Desktop Entry]";
            seenEntry = seenEntry || inEntry;
            continue;
        }
        auto equals = line.find('=');
        // Keys outside the entry group and lines without '=' are ignored. A later Exec or Hidden
        // line overrides an earlier one, and Hidden counts only when its value is exactly "true".
        if (!inEntry || equals == std::string_view::npos) continue;
        auto key = trimmedBlanks(line.substr(0, equals));
        auto value = trimmedBlanks(line.substr(equals + 1));
        if (key == "Exec") exec = value;
        else if (key == "Hidden") hidden = value == "true";
    }
    auto name = "The desktop file \"" + path.string() + "\"";
    // Hidden is checked before Exec, so a hidden entry is refused even when its Exec line is
    // valid.
    if (hidden) throw error(unusableEntry, name + " is hidden.");
    if (!exec) throw error(unusableEntry, name + " has no command to run.");
    auto command = parseExec(*exec);
    if (!command) throw error(unusableEntry, name + " has a command that cannot be read.");
    return std::move(*command);
}

pid_t launchDetached(std::vector<std::string> command) {
    if (command.empty()) throw error(launchFailed, "There is no program to start.");
    std::string program = command.front();
    int failure = 0;
    // A session of its own: the caller's terminal and its signals are not the host's.
    auto child = spawnQuietly(std::move(command), SpawnSession::own, &failure);
    // `failure` is read as an errno value and turned into text by strerror.
    if (!child)
        throw error(launchFailed, "The program \"" + program + "\" could not be started: " + std::strerror(failure));
    // The pid is read before the child handle is moved into reapLater.
    pid_t pid = child->pid();
    reapLater(std::move(*child));
    return pid;
}

pid_t launch(std::string_view desktopId, const std::vector<std::string>& arguments) {
    auto file = findDesktopFile(desktopId);
    if (!file)
        throw error(notFound, "No desktop file \"" + std::string(desktopId) + "\" is in the application folders.");
    auto command = desktopEntryCommand(file->contents, file->path);
    // The caller's arguments follow the Exec arguments unchanged. Field codes were dropped, not
    // filled in, so `Exec=app %U` with {x} runs {app, x}.
    command.insert(command.end(), arguments.begin(), arguments.end());
    return launchDetached(std::move(command));
}

std::optional<bool> nameHasOwner(sd_bus* bus, const std::string& name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    // Both the call and the read of its boolean reply must succeed; otherwise the answer is none.
    bool answered = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "NameHasOwner", &error, &reply, "s", name.c_str()) >= 0 &&
                    sd_bus_message_read(reply, "b", &has) >= 0;
    // Both are released on every path, including when no reply arrived.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (!answered) return std::nullopt;
    return has != 0;
}

bool hasOwner(sd_bus* bus, const std::string& name) { return nameHasOwner(bus, name).value_or(false); }

bool waitForOwner(sd_bus* bus, const std::string& name, std::chrono::milliseconds limit) {
    // The name goes into a match rule: only a bus name's characters may.
    if (!isValidBusName(name)) return false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool appeared = false;
    sd_bus_slot* slot = nullptr;
    // arg0 limits the signal to this one name. The callback writes to `appeared`, which lives in
    // this frame, so the slot must be released before returning.
    auto rule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "'";
    // Watching before asking: an owner that comes in between is not missed.
    if (sd_bus_add_match(bus, &slot, rule.c_str(), onOwnerChanged, &appeared) < 0) return hasOwner(bus, name);
    appeared = hasOwner(bus, name);
    while (!appeared) {
        // Each call handles one queued message and may run onOwnerChanged. A positive result means
        // a message was handled, so the loop calls again before it sleeps; a bus error ends the
        // wait with the current answer.
        int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) break;
        if (processed > 0) continue;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // The remaining time is converted to microseconds for sd_bus_wait; for example, 1.5 s left
        // gives 1500000.
        auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        if (sd_bus_wait(bus, std::uint64_t(remaining)) < 0) break;
    }
    sd_bus_slot_unref(slot);
    return appeared;
}

}  // namespace kivo::platform::host_launcher
