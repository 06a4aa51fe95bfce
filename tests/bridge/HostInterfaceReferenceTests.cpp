// docs/host-interface.md against the router: the methods its tables list are exactly the names the
// router dispatches, with the router's leases, and the names it lists as not served yet are the
// ones the router refuses as unknown. Its statements about events and leases agree with the rows.

#include "TauriNativeBridge/NativeApple.h"
#include "TauriNativeBridge/NativeHost.h"
#include "kivo_native.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/FileManager.h"
#include "platform/files/Folders.h"
#include "speech/NativeModels.h"
#include "tests/support/ControlledHandler.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kivo {
namespace {

using boost::json::object;
using test::MessageLog;

constexpr std::string_view kNotServedHeading = "## Not served yet";

// One row of a method table: a table whose first column is "method".
struct Row {
    std::string name;     // the first backticked word of the row: a method, or a family "area.*"
    std::string lease;    // the second column: "speech", "language" or "" for none
    std::string events;   // the column headed "events"
    bool served = true;   // false under the heading of the names not served yet
    std::string text;     // the whole row, for the texts it quotes
    int line = 0;
};

std::string trimmed(std::string_view text) {
    auto begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(' ');
    return std::string(text.substr(begin, end - begin + 1));
}

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> result;
    std::stringstream stream(line.substr(1));
    std::string cell;
    while (std::getline(stream, cell, '|')) result.push_back(trimmed(cell));
    return result;
}

std::string firstBackticked(const std::string& text) {
    auto open = text.find('`');
    if (open == std::string::npos) return {};
    auto close = text.find('`', open + 1);
    if (close == std::string::npos) return {};
    return text.substr(open + 1, close - open - 1);
}

std::set<std::string> allBackticked(std::string_view text) {
    std::set<std::string> words;
    for (auto open = text.find('`'); open != std::string_view::npos; open = text.find('`', open + 1)) {
        auto close = text.find('`', open + 1);
        if (close == std::string_view::npos) break;
        words.emplace(text.substr(open + 1, close - open - 1));
        open = close;
    }
    return words;
}

// The section under `heading` ("### Leases"), up to the next heading.
std::string section(const std::string& reference, std::string_view heading) {
    auto begin = reference.find("\n" + std::string(heading) + "\n");
    if (begin == std::string::npos) return {};
    begin += heading.size() + 2;
    auto end = reference.find("\n#", begin);
    return reference.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::vector<Row> methodRows(std::istream& reference) {
    std::vector<Row> rows;
    std::string line, heading;
    bool inTable = false, methodTable = false;
    std::size_t eventsColumn = 0;
    for (int number = 1; std::getline(reference, line); ++number) {
        if (line.starts_with("## ")) heading = line;
        if (!line.starts_with("|")) {
            inTable = false;
            continue;
        }
        auto columns = cells(line);
        if (!inTable) {
            inTable = true;
            methodTable = !columns.empty() && columns[0] == "method";
            eventsColumn = std::find(columns.begin(), columns.end(), "events") - columns.begin();
            continue;
        }
        if (!methodTable || line.starts_with("|---")) continue;
        Row row;
        row.name = firstBackticked(columns[0]);
        std::string lease = columns.size() > 1 ? columns[1] : "";
        row.lease = lease == "none" ? "" : lease;
        if (eventsColumn < columns.size()) row.events = columns[eventsColumn];
        row.served = !heading.starts_with(kNotServedHeading);
        row.text = line;
        row.line = number;
        rows.push_back(std::move(row));
    }
    return rows;
}

bool isFamily(std::string_view name) { return name.ends_with(".*"); }

// A name the router answers for a row: the family's prefix with a name of no method after it.
std::string sampleOf(const std::string& name) {
    return isFamily(name) ? name.substr(0, name.size() - 1) + "anything" : name;
}

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (auto& name : names) text += "\n  " + name;
    return text;
}

class HostInterfaceReferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream file(kReference);
        ASSERT_TRUE(file) << "cannot read " << kReference;
        rows = methodRows(file);
        ASSERT_FALSE(rows.empty()) << "no method table in " << kReference;
        for (auto name : bridge::NativeApple::methods()) routed.emplace(name);
        for (auto name : bridge::NativeModels::methods()) routed.emplace(name);
    }

    static constexpr const char* kReference = KIVO_SOURCE_DIR "/docs/host-interface.md";
    std::vector<Row> rows;
    std::set<std::string> routed;
};

TEST_F(HostInterfaceReferenceTest, TheReferenceListsExactlyTheMethodsTheRouterDispatches) {
    std::map<std::string, int> documented;
    std::vector<std::string> unnamed, twice;
    for (auto& row : rows) {
        if (row.name.empty()) unnamed.push_back("line " + std::to_string(row.line) + ": " + row.text);
        else if (!documented.emplace(row.name, row.line).second) twice.push_back(row.name);
    }
    EXPECT_TRUE(unnamed.empty()) << "method rows without a backticked name:" << listed(unnamed);
    EXPECT_TRUE(twice.empty()) << "methods listed twice in docs/host-interface.md:" << listed(twice);

    std::vector<std::string> undocumented;
    for (auto& name : routed)
        if (!documented.contains(name)) undocumented.push_back(name);
    EXPECT_TRUE(undocumented.empty()) << "the router dispatches names that docs/host-interface.md lacks:"
                                      << listed(undocumented);

    // A name inside a family the router answers by prefix is known, as long as the family itself
    // has its row (checked above).
    auto known = [&](const std::string& name) {
        if (routed.contains(name)) return true;
        if (isFamily(name)) return false;
        for (auto& family : routed)
            if (isFamily(family) && name.starts_with(family.substr(0, family.size() - 1))) return true;
        return false;
    };
    std::vector<std::string> unknown;
    for (auto& [name, line] : documented)
        if (!known(name)) unknown.push_back(name + " (line " + std::to_string(line) + ")");
    EXPECT_TRUE(unknown.empty()) << "docs/host-interface.md lists names the router does not know:" << listed(unknown);
}

TEST_F(HostInterfaceReferenceTest, EachRowNamesTheLeaseTheRouterTakes) {
    for (auto& row : rows)
        EXPECT_EQ(row.lease, bridge::leaseKey(sampleOf(row.name))) << row.name << " (line " << row.line << ")";
}

// Served rows are not refused as unknown; each row under "Not served yet" is refused with the
// text it quotes. Every request is sent with empty args, which no method acts on beyond its
// first check or a read.
TEST_F(HostInterfaceReferenceTest, TheRouterAnswersEachRowAsItsSectionSays) {
    test::TemporaryHome home;
    // speech.openRecordings shows its folder: to a model, not the desktop.
    home->fileManager = std::make_shared<platform::ModelFileManager>();
    MessageLog::instance().clear();
    test::installProductionRouter();
    const std::set<std::string> unknownTexts{"Unsupported native operation.", "Unsupported model operation."};

    int counter = 0;
    for (auto& row : rows) {
        auto method = sampleOf(row.name);
        SCOPED_TRACE(method + " (line " + std::to_string(row.line) + ")");
        std::string id = "probe";
        id += std::to_string(++counter);
        test::sendRequest(id, method);
        // The watch answers only its cancellation; that it was served shows in its "ready".
        if (method == "apple.watch") {
            test::waitEvent(id, "ready");
            kivo_native_cancel(id.c_str());
        }
        auto messages = MessageLog::instance().waitFinal(id);
        ASSERT_FALSE(messages.empty());
        auto& final = messages.back();

        std::string code, message;
        if (final.at("event") == "error") {
            code = final.at("value").at("code").as_string();
            message = final.at("value").at("message").as_string();
        }
        bool refusedAsUnknown = code == "unsupported" && unknownTexts.contains(message);
        if (row.served) {
            EXPECT_FALSE(refusedAsUnknown) << "documented as served, refused as unknown: " << final;
        } else if (!refusedAsUnknown) {
            ADD_FAILURE() << "documented as not served yet, answered " << final;
        } else {
            EXPECT_TRUE(row.text.find('"' + message + '"') != std::string::npos)
                << "the row does not quote the answer \"" << message << '"';
        }
    }
    MessageLog::instance().clear();
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

std::string wholeReference() {
    std::ifstream file(KIVO_SOURCE_DIR "/docs/host-interface.md");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The table of message kinds names, for each intermediate event, exactly the methods whose rows
// say they send it.
TEST_F(HostInterfaceReferenceTest, TheMessageTableNamesEveryMethodThatSendsAnEvent) {
    std::stringstream reference(wholeReference());
    std::string line;
    bool eventTable = false;
    int intermediate = 0;
    while (std::getline(reference, line)) {
        if (!line.starts_with("|")) {
            eventTable = false;
            continue;
        }
        auto columns = cells(line);
        if (!columns.empty() && columns[0] == "event") eventTable = true;
        if (!eventTable || columns.size() < 3 || columns[1] != "no") continue;
        ++intermediate;
        const std::string& event = columns[0];  // quoted, as the rows quote it
        std::set<std::string> named;
        for (auto& word : allBackticked(columns[2]))
            if (word.find('.') != std::string::npos) named.insert(word);
        std::set<std::string> sending;
        for (auto& row : rows)
            if (row.events.find(event) != std::string::npos) sending.insert(row.name);
        EXPECT_EQ(named, sending) << "the methods that send " << event;
    }
    EXPECT_GT(intermediate, 0) << "no intermediate event in the table of message kinds";
}

// The methods the lease section exempts are exactly the speech and language rows without a lease.
TEST_F(HostInterfaceReferenceTest, TheLeaseSectionExemptsExactlyTheRowsWithoutALease) {
    auto text = section(wholeReference(), "### Leases");
    ASSERT_FALSE(text.empty());
    std::set<std::string> methods, exempt, unleased;
    for (auto& row : rows) methods.insert(row.name);
    for (auto& word : allBackticked(text))
        if (methods.contains(word)) exempt.insert(word);
    for (auto& row : rows) {
        bool modelArea = row.name.starts_with("speech.") || row.name.starts_with("language.");
        if (modelArea && !isFamily(row.name) && row.lease.empty()) unleased.insert(row.name);
        if (!modelArea) {
            EXPECT_EQ(row.lease, "") << row.name << ": only speech and language methods take a lease";
        }
    }
    EXPECT_EQ(exempt, unleased);
}

// The command the reference gives for the QA settings works on a fresh install, where nothing has
// made the database yet, and again on the one the library uses; the library reads what it wrote.
TEST_F(HostInterfaceReferenceTest, TheQASettingsCommandWorksOnAFreshInstall) {
    namespace fs = std::filesystem;
    auto text = section(wholeReference(), "### QA settings");
    auto begin = text.find("```sh\n");
    ASSERT_NE(begin, std::string::npos) << "no command in the QA settings";
    begin += 6;
    auto command = text.substr(begin, text.find("```", begin) - begin);
    test::TemporaryHome home;
    auto domain = platform::standardDefaultsDomain();
    const std::string placeholder = "<BundleIdentifier>";
    auto at = command.find(placeholder);
    ASSERT_NE(at, std::string::npos);
    command.replace(at, placeholder.size(), domain);
    auto script = home.root() / "qa-settings.sh";
    std::ofstream(script) << command;
    auto database = platform::folders::configHome() / "kivo-defaults" / (domain + ".sqlite");
    ASSERT_FALSE(fs::exists(database.parent_path()));

    const std::string run = "bash -e '" + script.string() + "'";
    ASSERT_EQ(std::system(run.c_str()), 0);
    EXPECT_EQ(fs::status(database).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    home->defaults = platform::makeSqliteUserDefaultsStore();
    auto defaults = home->defaults->standard();
    EXPECT_EQ(defaults->string("Kivo3QABackendURL"), "https://…");
    defaults->set("Kivo3QASourceSHA", std::string(40, 'a'));

    ASSERT_EQ(std::system(run.c_str()), 0);
    EXPECT_EQ(defaults->string("Kivo3QABackendURL"), "https://…");
    EXPECT_EQ(defaults->string("Kivo3QASourceSHA"), std::string(40, 'a'));
}

}  // namespace
}  // namespace kivo
