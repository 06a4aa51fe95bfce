// kivo-intents: the command-line client of the intents that a running host publishes on the
// session bus. Starts the host from its desktop file when no one holds its name.

#include "Kivo3Intents/Kivo3IntentsPackage.h"
#include "platform/core/Json.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Url.h"
#include "platform/dbus/Services.h"
#include "platform/dbus/SessionBus.h"
#include "platform/desktop/HostLauncher.h"
#include "platform/files/Bundle.h"

#include <boost/json.hpp>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace bus = kivo::platform::services_bus;
namespace launcher = kivo::platform::host_launcher;
namespace json = boost::json;

// Printed by -h or --help, and appended to the message when no command is given; the exit statuses
// it lists are the Exit values below.
constexpr const char* kUsage = R"(usage: kivo-intents [--json] [--host-desktop-id ID] COMMAND

commands:
  list                          the intents and their parameters
  shortcuts                     the App Shortcuts and their phrases
  options INTENT PARAMETER [--NAME VALUE]...
                                the choices of a parameter, given the values it depends on
  run INTENT [--NAME VALUE]...  runs an intent and prints its answer

values:
  --NAME VALUE     the value of the parameter NAME: text, a choice's value, an entity's
                   identifier, or a date as RFC 3339 text (2026-12-10T05:30:00Z)
  --NAME PATH      for a files parameter, one file; repeat it for more. The file's name and
  --NAME-name TEXT content type may follow its path:
  --NAME-type TYPE   --attachments report.pdf --attachments-type application/pdf

options:
  --json                 prints the host's answer as JSON; for run {"dialog": ..., "value": ...}
  --host-desktop-id ID   the desktop file that starts the host when it is not running; else
                         $KIVO_HOST_DESKTOP_ID, else the host's bundle identifier + ".desktop"
  -h, --help             prints this text

When run is missing a required value and standard input is a terminal, it asks for it.

run waits for the intent's answer as long as the host works on it; Ctrl-C gives up, and the
host then drops a capture it has not yet written. A host busy with as many calls as it takes is
asked again, after pauses that grow from a quarter of a second to 8 seconds, up to 8 times.

exit status: 0 done, 1 the intent failed (its text on standard error; nothing was done),
             2 usage, 3 no host could be reached or started, 4 the host was reached but its
             answer never came (it ended or stopped answering): whether the intent ran is
             not known
)";

// main returns a Failure's code as the exit status, so each throw picks one of these.
enum Exit { done = 0, intentFailed = 1, usage = 2, noHost = 3, noAnswer = 4 };

// Ends the program with `code` after printing `text` on standard error.
struct Failure {
    // One of the Exit values; when it is intentFailed, main prints the text without the
    // "kivo-intents: " prefix.
    int code;
    std::string text;
};

// A run takes as long as the intent does (copying a large attachment, a sync's wait for the
// host): it is given up only when the host goes away, which the bus answers at once. Listing
// intents and choices is quick.
constexpr std::uint64_t kNoTimeLimit = UINT64_MAX;
// Sixty seconds in microseconds, the unit sd_bus_call takes its timeout in; used for every method
// but Run.
constexpr std::uint64_t kListTimeoutUsec = 60'000'000;
// How long ensureHost waits for the bus name to gain an owner after launching; its failure message
// says 10 seconds, so the two change together.
constexpr auto kHostStartLimit = std::chrono::seconds(10);

// What parse gathers from the command line: the first plain word is the command, later plain words
// its operands, and --WORD pairs after the command its values.
struct Arguments {
    bool json = false;
    std::optional<std::string> desktopId;
    std::string command;
    std::vector<std::string> operands;
    // The --NAME VALUE pairs, in order.
    std::vector<std::pair<std::string, std::string>> values;
};

// D-Bus carries only UTF-8 text; the host would never see the value.
void requireUtf8(const std::string& value, const std::string& what) {
    // Throws a usage failure whose message starts with `what`, so callers pass a printable
    // description rather than the bad bytes themselves.
    if (!kivo::platform::json::isValidUtf8(value)) throw Failure{usage, what + " is not valid UTF-8 text."};
}

// One pass over argv: --json and --host-desktop-id are taken anywhere, but any other --WORD is a
// value pair only after the command. Example: "run Send --to x" gives command run, operands [Send]
// and values [(to, x)].
Arguments parse(int argc, char** argv) {
    Arguments out;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Help ends the program at once, before anything else on the line is checked.
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(done);
        }
        if (arg == "--json") {
            out.json = true;
        } else if (arg == "--host-desktop-id") {
            if (i + 1 == argc) throw Failure{usage, "--host-desktop-id needs a desktop file id."};
            out.desktopId = argv[++i];
        } else if (arg.starts_with("--") && arg.size() > 2) {
            if (out.command.empty()) throw Failure{usage, "Unknown option " + arg + "."};
            if (i + 1 == argc) throw Failure{usage, arg + " needs a value."};
            // The next argument is the value as it stands, even if it starts with "--"; its UTF-8
            // check waits until addValue knows the parameter's kind.
            out.values.emplace_back(arg.substr(2), argv[++i]);
        } else if (out.command.empty()) {
            out.command = arg;
        } else {
            out.operands.push_back(arg);
        }
    }
    // The message uses a repaired copy of the operand, so the error text itself stays printable.
    for (auto& operand : out.operands) requireUtf8(operand, "The operand " + kivo::platform::json::repairUtf8(operand));
    // Each command's exact operand count: options needs INTENT and PARAMETER, run needs INTENT.
    static const std::vector<std::pair<std::string, std::size_t>> commands = {
        {"list", 0}, {"shortcuts", 0}, {"options", 2}, {"run", 1}};
    if (out.command.empty()) throw Failure{usage, "A command is needed.\n\n" + std::string(kUsage)};
    for (auto& [name, operands] : commands) {
        if (name != out.command) continue;
        if (out.operands.size() != operands)
            throw Failure{usage, name + " takes " + std::to_string(operands) + " operand(s)."};
        // list and shortcuts send no values, so a --NAME VALUE given to them is refused rather
        // than ignored.
        if (operands == 0 && !out.values.empty()) throw Failure{usage, name + " takes no values."};
        return out;
    }
    throw Failure{usage, "Unknown command " + out.command + "."};
}

// Set once a call has been answered.
bool hostAnswered = false;

// The outcome of one D-Bus call: an empty error means a reply arrived, and text then holds its
// string argument, or stays empty if it had none.
struct Answer {
    std::string error;  // the D-Bus error's name; empty on success
    std::string text;   // the answer, or the error's text
};

// Builds one method call on the intents object with each argument appended as a D-Bus string. Run
// waits without a limit, other methods wait 60 s. If the message cannot be built, the result is an
// invalid-arguments error carrying strerror's text, which answered reports as an intent failure.
Answer callOnce(sd_bus* connection, const char* method, const std::vector<std::string>& arguments) {
    auto timeout = std::string_view(method) == "Run" ? kNoTimeLimit : kListTimeoutUsec;
    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Answer answer;
    int r = sd_bus_message_new_method_call(connection, &message, bus::name, bus::intentsPath, bus::intentsInterface,
                                           method);
    // Once an append fails the rest are skipped, so r keeps the first error.
    for (auto& argument : arguments)
        if (r >= 0) r = sd_bus_message_append(message, "s", argument.c_str());
    if (r < 0) {
        answer = {SD_BUS_ERROR_INVALID_ARGS, std::strerror(-r)};
    } else if (sd_bus_call(connection, message, timeout, &error, &reply) < 0) {
        // The error's name and message may be unset; a missing name reads as the generic failure.
        answer = {error.name ? error.name : SD_BUS_ERROR_FAILED, error.message ? error.message : ""};
    } else {
        // Any reply counts here; main uses this to choose noAnswer over noHost when an exception
        // other than Failure escapes.
        hostAnswered = true;
        const char* text = nullptr;
        // An answer without its text reads as one that is no JSON.
        if (sd_bus_message_read(reply, "s", &text) > 0 && text) answer.text = text;
    }
    // Released on every path; sd_bus_message_unref accepts null, so reply needs no check.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(message);
    return answer;
}

// A host with as many calls waiting as it takes answers "busy" at once. The call is made again
// after a pause that doubles each time, drawn at random from its upper half so that a batch of
// runs told busy together does not come back together; after the last try (about half a minute
// in all) the host's text stands.
constexpr int kBusyRetries = 8;
constexpr std::chrono::milliseconds kFirstBusyPause{250};
constexpr std::chrono::milliseconds kLongestBusyPause{8'000};

// Calls again only while the host answers limits-exceeded with the bus::busy text, at most 9 calls
// in all. The pause bounds run 250, 500, 1000, 2000, 4000, 8000, 8000, 8000 ms, and each pause is
// drawn from [bound/2, bound], about 32 s at most.
Answer call(sd_bus* connection, const char* method, const std::vector<std::string>& arguments) {
    // Seeded from pid and clock so that separate processes draw different pauses; static, so one
    // sequence serves every call in the process.
    static std::minstd_rand random(static_cast<unsigned>(::getpid()) ^
                                   static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    auto pause = kFirstBusyPause;
    for (int retries = 0;; ++retries) {
        auto answer = callOnce(connection, method, arguments);
        // A limits-exceeded error with any other text returns at once, and answered reports it as
        // the intent's failure.
        if (answer.error != SD_BUS_ERROR_LIMITS_EXCEEDED || answer.text != bus::busy || retries == kBusyRetries)
            return answer;
        std::uniform_int_distribution<long long> upperHalf(pause.count() / 2, pause.count());
        std::this_thread::sleep_for(std::chrono::milliseconds(upperHalf(random)));
        pause = std::min(pause * 2, kLongestBusyPause);
    }
}

// Errors that tell that no host took the call: nobody holds the name, or what holds it serves no
// intents.
bool noHostReached(const std::string& error) {
    for (const char* name : {SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_OBJECT,
                             SD_BUS_ERROR_UNKNOWN_INTERFACE, SD_BUS_ERROR_UNKNOWN_METHOD})
        if (error == name) return true;
    return false;
}

// Errors that leave the call's outcome open: the host took it but no answer came.
bool answerLost(const std::string& error) {
    for (const char* name : {SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT, SD_BUS_ERROR_DISCONNECTED})
        if (error == name) return true;
    return false;
}

// The answer's JSON, or the failure its error stands for.
json::value answered(const Answer& answer) {
    // A reply whose text is empty or not JSON is reported as noAnswer, since the host did take the
    // call.
    if (answer.error.empty()) {
        boost::system::error_code failed;
        auto value = json::parse(answer.text, failed);
        if (failed) throw Failure{noAnswer, "The host's answer is not JSON."};
        return value;
    }
    // Failures the host reports about the intent itself, including still busy after the last
    // retry; the host's text goes to the user as it stands.
    if (answer.error == bus::intentFailed || answer.error == bus::invalidValue ||
        answer.error == SD_BUS_ERROR_LIMITS_EXCEEDED)
        throw Failure{intentFailed, answer.text};
    if (answer.error == bus::missingParameter) {
        // "<parameter>: <prompt>": the prompt, and the option that gives the value.
        auto colon = answer.text.find(": ");
        if (colon == std::string::npos) throw Failure{intentFailed, answer.text};
        // Example: "title: What is it called?" becomes "What is it called? (--title)".
        throw Failure{intentFailed, answer.text.substr(colon + 2) + " (--" + answer.text.substr(0, colon) + ")"};
    }
    // An unknown intent is a naming mistake on the command line, hence usage.
    if (answer.error == bus::unknownIntent) throw Failure{usage, answer.text};
    if (noHostReached(answer.error)) throw Failure{noHost, "No host took the call: " + answer.text};
    if (answerLost(answer.error))
        throw Failure{noAnswer, "The host did not answer, so whether the intent ran is not known: " + answer.text};
    // Any error name not matched above is taken as the intent's failure.
    throw Failure{intentFailed, answer.text};
}

// First match wins: the option, then a non-empty KIVO_HOST_DESKTOP_ID, then the main bundle's host
// identifier plus ".desktop".
std::string hostDesktopId(const Arguments& arguments) {
    if (arguments.desktopId) return *arguments.desktopId;
    if (const char* id = std::getenv("KIVO_HOST_DESKTOP_ID"); id && *id) return id;
    return launcher::hostBundleIdentifier(*kivo::platform::BundleInfo::loadMain()) + ".desktop";
}

// Starts the host when no one holds its name, minimized unless the intent opens its window.
void ensureHost(sd_bus* connection, const Arguments& arguments, bool opensWindow) {
    // Any owner of the name counts, even one serving no intents; the later call's error then
    // reports noHost.
    if (launcher::hasOwner(connection, bus::name)) return;
    auto id = hostDesktopId(arguments);
    try {
        launcher::launch(id, opensWindow ? std::vector<std::string>{} : std::vector<std::string>{"--minimized"});
    } catch (const kivo::platform::PlatformError& error) {
        throw Failure{noHost, std::string("The host is not running and could not be started. ") + error.what()};
    }
    // A launch that returns without error may still not bring the name up; this waits for the
    // owner itself.
    if (!launcher::waitForOwner(connection, bus::name, kHostStartLimit))
        throw Failure{noHost, "The host (" + id + ") did not come up within 10 seconds."};
}

// The first object in an array whose "name" string equals `name`; null for a non-array or when
// nothing matches.
const json::object* findNamed(const json::value& list, std::string_view name) {
    if (!list.is_array()) return nullptr;
    for (auto& item : list.get_array())
        if (auto* object = item.if_object())
            if (auto* n = object->if_contains("name"); n && n->is_string() && n->get_string() == name) return object;
    return nullptr;
}

// Empty for a missing or non-string member, so callers treat both as absent.
std::string textOf(const json::object& object, std::string_view key) {
    auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

bool isFiles(const json::object* parameter) { return parameter && textOf(*parameter, "kind") == "files"; }

// A path that is no UTF-8 travels as a file URL, whose escapes carry any byte.
json::object fileValue(const std::string& path) {
    // A relative path is made absolute against the working directory and normalized, or sent as
    // given if that fails; in /home/u, report.pdf becomes {"path": "/home/u/report.pdf"}.
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(path, ignored);
    auto text = (ignored ? std::filesystem::path(path) : absolute.lexically_normal()).string();
    if (kivo::platform::json::isValidUtf8(text)) return {{"path", text}};
    return {{"url", kivo::platform::fileUrl(text)}};
}

// Adds one --NAME VALUE to `values`, encoded for the parameter's kind.
void addValue(json::object& values, const json::object& intent, const std::string& name, const std::string& value) {
    // Declared parameters are matched first, so a parameter actually named attachments-name takes
    // a value rather than describing a file.
    auto* parameters = intent.if_contains("parameters");
    auto intentName = textOf(intent, "name");
    auto parameter = [&](std::string_view n) { return parameters ? findNamed(*parameters, n) : nullptr; };
    if (auto* declared = parameter(name)) {
        // Only non-file values must be UTF-8; a file path may hold any bytes, and fileValue
        // carries them.
        if (!isFiles(declared)) requireUtf8(value, "The value of --" + name);
        if (isFiles(declared)) {
            // Each repetition of a files parameter appends one {path} or {url} object to that
            // parameter's array.
            auto& files = values[name];
            if (!files.is_array()) files = json::array{};
            files.get_array().emplace_back(fileValue(value));
        } else if (values.contains(name)) {
            throw Failure{usage, "--" + name + " is given twice."};
        } else {
            values[name] = value;
        }
        return;
    }
    // --NAME-name and --NAME-type describe the file given last for NAME.
    for (auto [suffix, key] : {std::pair{"-name", "name"}, std::pair{"-type", "contentType"}}) {
        if (!name.ends_with(suffix)) continue;
        auto base = name.substr(0, name.size() - std::strlen(suffix));
        // The suffix form applies only when the base is a files parameter; otherwise the other
        // suffix is tried, then the unknown-parameter error follows.
        if (!isFiles(parameter(base))) continue;
        auto* files = values.if_contains(base);
        if (!files || !files->is_array() || files->get_array().empty())
            throw Failure{usage, "--" + name + " follows a file given with --" + base + "."};
        requireUtf8(value, "The value of --" + name);
        // Which of the two would the user mean?
        auto& file = files->get_array().back().get_object();
        if (file.contains(key)) throw Failure{usage, "--" + name + " is given twice for one file."};
        file[key] = value;
        return;
    }
    throw Failure{usage, intentName + " has no parameter “" + name + "”."};
}

const json::object& intentNamed(const json::value& intents, const std::string& name) {
    auto* intent = findNamed(intents, name);
    if (!intent) throw Failure{usage, "No intent “" + name + "”. kivo-intents list shows them."};
    return *intent;
}

// Values are added in command-line order, which the -name and -type forms rely on to find the file
// given before them.
json::object valuesOf(const Arguments& arguments, const json::object& intent) {
    json::object values;
    for (auto& [name, value] : arguments.values) addValue(values, intent, name, value);
    return values;
}

// as_array and as_object throw on any other shape, and main reports that exception as noAnswer
// because the host did reply.
void printIntents(const json::value& intents) {
    for (auto& item : intents.as_array()) {
        auto& intent = item.as_object();
        std::cout << textOf(intent, "name") << " — " << textOf(intent, "title");
        if (auto* opens = intent.if_contains("openAppWhenRun"); opens && opens->is_bool() && opens->get_bool())
            std::cout << " (opens the window)";
        std::cout << "\n";
        if (auto description = textOf(intent, "description"); !description.empty())
            std::cout << "  " << description << "\n";
        if (auto* summary = intent.if_contains("parameterSummary"); summary && summary->is_object()) {
            // "${title}" reads as <title>, the way a person fills it in.
            auto sentence = textOf(summary->get_object(), "sentence");
            std::string_view rest = sentence;
            std::cout << "  summary: ";
            // Example: "Send ${message} to ${person}" prints "Send <message> to <person>"; an
            // unclosed "${" stops the replacement and the rest prints as it stands.
            for (auto at = rest.find("${"); at != std::string_view::npos; at = rest.find("${")) {
                auto end = rest.find('}', at);
                if (end == std::string_view::npos) break;
                std::cout << rest.substr(0, at) << '<' << rest.substr(at + 2, end - at - 2) << '>';
                rest.remove_prefix(end + 1);
            }
            std::cout << rest;
            if (auto* table = summary->get_object().if_contains("table"); table && table->is_array()) {
                // The first table name follows "; then ", and each later one follows ", ".
                const char* separator = "; then ";
                for (auto& name : table->get_array()) {
                    if (!name.is_string()) continue;
                    std::cout << separator << std::string_view(name.get_string());
                    separator = ", ";
                }
            }
            std::cout << "\n";
        }
        if (auto* parameters = intent.if_contains("parameters"); parameters && parameters->is_array())
            for (auto& p : parameters->get_array()) {
                auto& parameter = p.as_object();
                std::cout << "  --" << textOf(parameter, "name") << " " << textOf(parameter, "kind");
                if (auto type = textOf(parameter, "typeName"); !type.empty()) std::cout << " (" << type << ")";
                std::cout << "  " << textOf(parameter, "title");
                if (auto* required = parameter.if_contains("required"); required && *required == true)
                    std::cout << ", required";
                // Prints the options command that lists this parameter's choices, with an optional
                // --NAME VALUE for each parameter it depends on.
                if (auto* choices = parameter.if_contains("hasOptions"); choices && *choices == true) {
                    std::cout << ", choices: kivo-intents options " << textOf(intent, "name") << " "
                              << textOf(parameter, "name");
                    if (auto* given = parameter.if_contains("dependsOn"); given && given->is_array())
                        for (auto& name : given->get_array())
                            if (name.is_string())
                                std::cout << " [--" << std::string_view(name.get_string()) << " VALUE]";
                }
                std::cout << "\n";
            }
    }
}

// Each phrase prints its before and after text around the placeholder <app>.
void printShortcuts(const json::value& shortcuts) {
    for (auto& item : shortcuts.as_array()) {
        auto& shortcut = item.as_object();
        std::cout << textOf(shortcut, "intent") << " — " << textOf(shortcut, "shortTitle") << "\n";
        if (auto* phrases = shortcut.if_contains("phrases"); phrases && phrases->is_array())
            for (auto& p : phrases->get_array())
                std::cout << "  " << textOf(p.as_object(), "before") << "<app>" << textOf(p.as_object(), "after")
                          << "\n";
    }
}

// One choice per line: value, title and, when non-empty, subtitle, separated by tabs.
void printOptions(const json::value& options) {
    for (auto& item : options.as_array()) {
        auto& option = item.as_object();
        std::cout << textOf(option, "value") << "\t" << textOf(option, "title");
        if (auto subtitle = textOf(option, "subtitle"); !subtitle.empty()) std::cout << "\t" << subtitle;
        std::cout << "\n";
    }
}

// Runs the intent; on a missing value asks for it when standard input is a terminal.
json::value runIntent(sd_bus* connection, const std::string& name, json::object values, const json::object& intent) {
    // Sends Run again with the grown values until it no longer reports a missing parameter;
    // without a terminal on standard input the first such error is final.
    for (;;) {
        auto answer = call(connection, "Run", {name, json::serialize(values)});
        if (answer.error != bus::missingParameter || !::isatty(STDIN_FILENO)) return answered(answer);
        // "<parameter>: <prompt>"
        auto colon = answer.text.find(": ");
        if (colon == std::string::npos) return answered(answer);
        auto parameter = answer.text.substr(0, colon);
        // The prompt goes to standard error, so standard output holds only the answer.
        std::cerr << answer.text.substr(colon + 2) << " " << std::flush;
        std::string line;
        // When input ends before an answer, the missing-value error is reported as the intent's
        // failure.
        if (!std::getline(std::cin, line)) {
            std::cerr << "\n";
            return answered(answer);
        }
        auto* parameters = intent.if_contains("parameters");
        if (isFiles(parameters ? findNamed(*parameters, parameter) : nullptr)) {
            // A typed path replaces any files given earlier for that parameter with this one file.
            values[parameter] = json::array{fileValue(line)};
        } else {
            requireUtf8(line, "The answer");
            values[parameter] = line;
        }
    }
}

// Order matters: parse, open the bus, make sure a host is up, then call. options and run first
// fetch Intents so that values can be encoded by each parameter's kind.
int run(int argc, char** argv) {
    auto arguments = parse(argc, argv);
    sd_bus* connection = kivo::platform::session_bus::open();
    if (!connection) throw Failure{noHost, "There is no session bus to reach the host on."};
    struct Closer {
        sd_bus* bus;
        // Flushes and closes the connection however run leaves, including by a thrown Failure.
        ~Closer() { sd_bus_flush_close_unref(bus); }
    } closer{connection};

    bool opensWindow = false;
    // Only the locally known declaration decides whether the host starts with its window; an
    // intent it does not know starts the host minimized.
    if (arguments.command == "run")
        if (auto* declaration = kivo::intents::Kivo3IntentsPackage::declaration(arguments.operands[0]))
            opensWindow = declaration->openAppWhenRun;
    ensureHost(connection, arguments, opensWindow);

    json::value result;
    if (arguments.command == "list") {
        result = answered(call(connection, "Intents", {}));
        if (!arguments.json) printIntents(result);
    } else if (arguments.command == "shortcuts") {
        result = answered(call(connection, "Shortcuts", {}));
        if (!arguments.json) printShortcuts(result);
    } else {
        auto intents = answered(call(connection, "Intents", {}));
        auto& intent = intentNamed(intents, arguments.operands[0]);
        auto values = valuesOf(arguments, intent);
        if (arguments.command == "options") {
            auto& parameter = arguments.operands[1];
            result = answered(call(connection, "Options", {arguments.operands[0], parameter, json::serialize(values)}));
            if (!arguments.json) printOptions(result);
        } else {
            result = runIntent(connection, arguments.operands[0], std::move(values), intent);
            // Without --json only the dialog text is printed; as_object throws if the result is no
            // object.
            if (!arguments.json)
                if (auto* dialog = result.as_object().if_contains("dialog"); dialog && dialog->is_string())
                    std::cout << std::string_view(dialog->get_string()) << "\n";
        }
    }
    if (arguments.json) std::cout << json::serialize(result) << "\n";
    std::cout.flush();
    // A failed write to standard output ends with status 1.
    return std::cout ? done : intentFailed;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        // An intent's own text is for the user as it stands.
        if (failure.code != intentFailed) std::cerr << "kivo-intents: ";
        // With the prefix above, or without it for the intent's own text.
        std::cerr << failure.text << "\n";
        return failure.code;
    } catch (const std::exception& error) {
        std::cerr << "kivo-intents: " << error.what() << "\n";
        // An answer of a shape it cannot read came from something that took the call.
        return hostAnswered ? noAnswer : noHost;
    }
}
