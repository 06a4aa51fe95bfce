/*
 * Drives NativeDrag::start on the main thread with JSON arguments against a model window server
 * and a model drag-session recorder installed in a temporary home, then reads back what the drag
 * recorded: text and file-promise items, their images and frames, the promise table and the
 * current-promise list. SetUp builds one window, a left button held over it and a last mouse event
 * in that window, so a start succeeds unless a case undoes one of these. A NativeFailure thrown by
 * start is caught inside the main-thread call and turned into a comparable code and message pair.
 * The last test ends sessions through the drag source and through the model's cancel to see which
 * promises go.
 */
#include "Features/NativeDrag.h"
#include "Features/NativeFilePromise.h"
#include "Lib/NativeFailure.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/desktop/Dragging.h"
#include "platform/desktop/Windows.h"
#include "tests/support/TestEnvironment.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::features {
namespace {

using platform::DragOperation;
using platform::ModelDragSessions;
using platform::Point;
using platform::Rect;
using test::onMain;

// A copy of a NativeFailure's code and message with a defaulted ==, so that expected outcomes can
// be compared with EXPECT_EQ, including inside std::optional.
struct Failure {
    std::string code;
    std::string message;
    bool operator==(const Failure&) const = default;
};

// gtest finds this overload by argument-dependent lookup and uses it to print a Failure in
// assertion messages instead of raw bytes.
void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.code << " " << failure.message; }

// The outcome expected whenever the pointer-drag preconditions fail, whatever the items hold.
const Failure unavailable{"drag_unavailable", "The pointer drag has ended."};
// The outcome expected for a missing or non-array items value, a count outside 1 to 50, or any
// element that is not an object.
const Failure invalidItems{"invalid_request", "Select between 1 and 50 captures to drag."};

// JSON text of `count` empty objects; the comma is added only before elements after the first, so
// 3 gives [{},{},{}] and 0 gives [].
std::string itemsOf(std::size_t count) {
    std::string items = "[";
    for (std::size_t i = 0; i < count; ++i) items += i ? ",{}" : "{}";
    return items + "]";
}

// A window at (100, 200) on the screen whose content view sits 5 points in, the pointer over it
// with the left button down, and a drag begun in it.
class NativeDragTest : public ::testing::Test {
protected:
    // Tests call this again to reset between cases; it replaces `drag` and the window list but
    // keeps the same `sessions` object, so recorded sessions pile up unless a test swaps
    // `sessions` itself.
    void SetUp() override {
        platform::WindowInfo window;
        window.number = 4;
        // The frame origin (100, 200) and the content view's x offset of 5 are what turn the
        // pointer (150, 260) into the item frame origin (45, 60) checked later.
        window.frame = {{100, 200}, {800, 600}};
        window.contentView = Rect{{5, 0}, {795, 580}};
        windows->list = {window};
        windows->buttons = platform::leftMouseButton;
        windows->pointer = {150, 260};
        home->windowServer = windows;
        home->dragSessions = sessions;
        drag = std::make_unique<NativeDrag>();
        // The event names window 4, the number given to the only window, so the event counts as
        // inside a known window.
        drag->lastEvent = platform::MouseEvent{platform::EventType::leftMouseDragged, 4, 50, 60, 12.5};
    }

    // Starts a drag of `args` (JSON text); the failure, or none when it began.
    std::optional<Failure> start(const std::string& args) {
        // as_object throws unless the text is a JSON object; each caller wraps its arguments in
        // braces.
        auto object = boost::json::parse(args).as_object();
        std::optional<Failure> failure;
        // The catch sits inside the main-thread block, so the failure is recorded there and never
        // has to cross onMain.
        onMain([&] {
            try {
                drag->start(object);
            } catch (const bridge::NativeFailure& e) {
                failure = Failure{e.code, e.message};
            }
        });
        // Empty when start returned normally, which the tests read as the drag having begun.
        return failure;
    }

    // Replaces the home's bundle keys; `production` adds the backend-environment key, and
    // `channel` decides, per the later tests, whether loopback file addresses are accepted outside
    // production.
    void useBundle(bool production, const std::string& channel) {
        boost::json::object keys{{"BundleIdentifier", "app.kivo.test"},
                                 {"KivoDistributionChannel", channel},
                                 {"KivoAppGroupIdentifier", "group.app.kivo.test"}};
        if (production) keys["KivoBackendEnvironment"] = "production";
        home.setBundle(keys);
    }

    const ModelDragSessions::Session& session(std::size_t index = 0) {
        // The EXPECT reports a readable failure when fewer sessions were recorded than the index
        // asks for.
        EXPECT_GT(sessions->sessions().size(), index);
        return sessions->sessions().at(index);
    }

    // The plain text of each text item, in order.
    static std::vector<std::string> texts(const ModelDragSessions::Session& session) {
        std::vector<std::string> out;
        for (auto& item : session.items)
            if (auto* text = std::get_if<platform::DragPasteboardItem>(&item.writer)) {
                auto* plain = text->string(platform::pasteboard_type::string);
                out.push_back(plain ? *plain : "<none>");
            }
        return out;
    }

    // The promise and the file type of each promised file, in order.
    static std::vector<std::pair<std::shared_ptr<NativeFilePromise>, std::string>> files(
        const ModelDragSessions::Session& session) {
        // The provider holds its delegate weakly, so an entry is null once nothing else keeps the
        // promise alive; the drag's promise table is what keeps it here.
        std::vector<std::pair<std::shared_ptr<NativeFilePromise>, std::string>> out;
        for (auto& item : session.items)
            if (auto* provider = std::get_if<platform::FilePromiseProvider>(&item.writer))
                out.emplace_back(std::dynamic_pointer_cast<NativeFilePromise>(provider->delegate.lock()),
                                 provider->fileType);
        return out;
    }

    // Dereferences every promise, so it assumes each provider's delegate is still alive and is a
    // NativeFilePromise.
    std::vector<std::string> promiseUrls(const ModelDragSessions::Session& session) {
        std::vector<std::string> out;
        for (auto& [promise, type] : files(session)) out.push_back(promise->url.text());
        return out;
    }

    // The temporary home into which SetUp installs the window server and drag-session models that
    // the drag looks up.
    test::TemporaryHome home;
    // Shared with the home, so changes made by a case's arrange step are what the drag sees.
    std::shared_ptr<platform::ModelWindowServer> windows = std::make_shared<platform::ModelWindowServer>();
    // The recorder of every drag session started; tests read its sessions() after start.
    std::shared_ptr<ModelDragSessions> sessions = std::make_shared<ModelDragSessions>();
    // Rebuilt in each SetUp, so promises and the active flag never leak between cases.
    std::unique_ptr<NativeDrag> drag;
};

TEST_F(NativeDragTest, OnlyOneToFiftyObjectsStartADrag) {
    struct Case {
        std::string items;
        std::optional<Failure> failure;
        std::size_t textItems = 0;
    };
    // The empty text gives {} with no items key at all; itemsOf(51) is one past the limit; [{},2]
    // and [{},null] show that each element must be an object.
    const Case cases[] = {
        {"", invalidItems},
        {R"("items":"x")", invalidItems},
        {R"("items":{})", invalidItems},
        {R"("items":[])", invalidItems},
        {R"("items":)" + itemsOf(51), invalidItems},
        {R"("items":[{},2])", invalidItems},
        {R"("items":[{},null])", invalidItems},
        {R"("items":)" + itemsOf(1), std::nullopt, 1},
        {R"("items":)" + itemsOf(50), std::nullopt, 50},
    };
    for (const auto& c : cases) {
        // Only the first 40 characters, since the 50-item text would swamp the trace.
        SCOPED_TRACE(c.items.substr(0, 40));
        SetUp();
        // A fresh recorder per case, because SetUp keeps the old one and earlier cases' sessions
        // would otherwise be counted.
        sessions = std::make_shared<ModelDragSessions>();
        home->dragSessions = sessions;
        EXPECT_EQ(start("{" + c.items + "}"), c.failure);
        if (c.failure) {
            // A refused start records no session and leaves the drag inactive.
            EXPECT_TRUE(sessions->sessions().empty());
            EXPECT_FALSE(drag->active);
        } else {
            // Each empty object still yields one text item, so the count of text items equals the
            // count of objects.
            EXPECT_EQ(texts(session()).size(), c.textItems);
            EXPECT_TRUE(drag->active);
        }
    }
}

TEST_F(NativeDragTest, WithoutAPointerDragNothingStartsAndNothingChanges) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string items = itemsOf(1);
    };
    // Each case breaks one precondition: a button mask other than the left one, no last event, an
    // event outside any window, a window number missing from the list, a window without a content
    // view, a session already running, or no drag-session service.
    const Case cases[] = {
        {"no button", [&] { windows->buttons = 0; }},
        {"another button", [&] { windows->buttons = 2; }},
        {"no event", [&] { drag->lastEvent.reset(); }},
        {"an event outside the windows", [&] { drag->lastEvent->windowNumber.reset(); }},
        {"a window that is gone", [&] { drag->lastEvent->windowNumber = 9; }},
        {"no content view", [&] { windows->list[0].contentView.reset(); }},
        {"a session running", [&] { drag->active = true; }},
        {"no drag sessions", [&] { home->dragSessions = nullptr; }},
        // The pointer drag is checked before the items.
        {"no button and no items", [&] { windows->buttons = 0; }, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // An earlier drag's promise is seeded so the case can show that a refused start leaves the
        // table and the current list as they were.
        auto earlier = std::make_shared<NativeFilePromise>("EARLIER", *platform::Url::parse("https://a.example/f"),
                                                           "f", "text/plain", "", std::nullopt);
        drag->promises.emplace(earlier->id, earlier);
        drag->currentPromises = {earlier->id};
        c.arrange();
        // Read after arrange because the running-session case sets active to true, and a refused
        // start must keep it so.
        bool wasActive = drag->active;
        // The last case has both an empty items array and no button; the result is unavailable,
        // not invalidItems, because the pointer is checked first.
        EXPECT_EQ(start(R"({"items":)" + c.items + R"(})"), unavailable);
        EXPECT_EQ(drag->active, wasActive);
        EXPECT_EQ(drag->promises.size(), 1u);
        EXPECT_EQ(drag->currentPromises, std::vector<std::string>{"EARLIER"});
        EXPECT_TRUE(sessions->sessions().empty());
    }
}

TEST_F(NativeDragTest, InvalidItemsChangeNothing) {
    auto earlier = std::make_shared<NativeFilePromise>("EARLIER", *platform::Url::parse("https://a.example/f"), "f",
                                                       "text/plain", "", std::nullopt);
    drag->promises.emplace(earlier->id, earlier);
    drag->currentPromises = {earlier->id};
    // The first item is valid and carries a file, but the second element is a string, so the whole
    // request is refused before any promise is made.
    EXPECT_EQ(start(R"({"items":[{"files":[{"url":"https://a.example/g"}]},"x"]})"), invalidItems);
    EXPECT_FALSE(drag->active);
    EXPECT_EQ(drag->promises.size(), 1u);
    EXPECT_EQ(drag->currentPromises, std::vector<std::string>{"EARLIER"});
    EXPECT_TRUE(sessions->sessions().empty());
}

TEST_F(NativeDragTest, EachItemCarriesItsTextAndItsLinkUnchanged) {
    // Traced through the text rules: a missing or non-string title becomes the fallback title, a
    // present title and body are joined by a blank line, an empty title with a body gives the body
    // alone, whitespace is kept as is, and only a string url is carried, parsable or not.
    ASSERT_EQ(start(R"({"items":[
        {},
        {"title":"T","body":"B"},
        {"body":"B"},
        {"title":"","body":"B"},
        {"title":"","body":""},
        {"title":" T ","body":"\nB "},
        {"title":5,"body":false},
        {"title":"L","url":"not a url at all"},
        {"title":"N","url":7}
    ]})"),
              std::nullopt);
    // " T " plus the blank-line separator plus "\nB " gives " T \n\n\nB "; the
    // {"title":5,"body":false} item falls back to the default title with no body.
    EXPECT_EQ(texts(session()), (std::vector<std::string>{"Kivo", "T\n\nB", "Kivo\n\nB", "B", "", " T \n\n\nB ",
                                                          "Kivo", "L", "N"}));
    std::vector<std::optional<std::string>> links;
    for (auto& item : session().items) {
        auto& text = std::get<platform::DragPasteboardItem>(item.writer);
        auto* link = text.string(platform::pasteboard_type::url);
        links.push_back(link ? std::optional(*link) : std::nullopt);
    }
    // Nine empty slots with only index 7, the item whose url was a string, holding a link.
    std::vector<std::optional<std::string>> expected(9);
    expected[7] = "not a url at all";
    EXPECT_EQ(links, expected);
    // The drag image shows the item's text: the fallback title for the first item and the empty
    // text for the fifth.
    EXPECT_EQ(session().items[0].image.text, "Kivo");
    EXPECT_EQ(session().items[4].image.text, "");
    // The session records the event's window, the drag's last event, and the drag itself as its
    // source.
    EXPECT_EQ(session().window, 4);
    EXPECT_EQ(session().event, drag->lastEvent);
    EXPECT_EQ(session().source, drag.get());
}

TEST_F(NativeDragTest, TheImageShowsTheFirst36CharactersWhileTheTextKeepsAll) {
    // 50 characters of two or more code points each.
    std::string title;
    // Each repetition holds two user-perceived characters, so 25 repetitions make 50 characters
    // and 18 make the 36 the image keeps; the image therefore cuts by characters, not by bytes or
    // code points, and adds no ellipsis.
    for (int i = 0; i < 25; ++i) title += "e\u0301\U0001F44D\U0001F3FD";
    std::string first36;
    for (int i = 0; i < 18; ++i) first36 += "e\u0301\U0001F44D\U0001F3FD";
    ASSERT_EQ(start(boost::json::serialize(boost::json::object{
                  {"items", boost::json::array{boost::json::object{{"title", title}}}}})),
              std::nullopt);
    EXPECT_EQ(texts(session()), std::vector<std::string>{title});

    // Every field of the image is fixed: a 240 by 40 rounded box with radius 12, the text at (12,
    // 11) in 13-point semibold.
    platform::DragImage expected;
    expected.size = {240, 40};
    expected.cornerRadius = 12;
    expected.backgroundColor = platform::controlBackgroundColor;
    expected.text = first36;
    expected.textOrigin = {12, 11};
    expected.fontSize = 13;
    expected.fontWeight = platform::DragImage::Weight::semibold;
    expected.textColor = platform::labelColor;
    EXPECT_EQ(session().items[0].image, expected);
}

// Of item A's five files only the https address and the loopback http address become promises; the
// remote plain http, the unparsable, and the url-less ones are dropped, and B, C and D yield text
// only. Each frame is the pointer (150, 260) less the window origin (100, 200), giving (50, 60),
// less the content view's 5-point x offset, giving (45, 60).
TEST_F(NativeDragTest, FilesArePromisedInOrderWhereTheirAddressIsUsable) {
    ASSERT_EQ(start(R"({"backendUrl":"http://127.0.0.1:9/","token":"secret","items":[
        {"title":"A","files":[
            {"url":"https://files.example/a.pdf","name":"docs/a.pdf","mimeType":"application/pdf"},
            {"url":"http://remote.example/x"},
            {"url":"not a url"},
            {"name":"no address"},
            {"url":"http://127.0.0.1:8080/y"}
        ]},
        {"title":"B","files":[{"url":"https://files.example/b","size":5}]},
        {"title":"C","files":[{"url":"https://files.example/c"},"d"]},
        {"title":"D","files":"https://files.example/d"}
    ]})"),
              std::nullopt);
    // Text and promises in the order of the items.
    std::vector<std::string> kinds;
    for (auto& item : session().items)
        kinds.push_back(std::holds_alternative<platform::DragPasteboardItem>(item.writer) ? "text" : "file");
    // A's text comes first and its two promises follow it, before the texts of B, C and D.
    EXPECT_EQ(kinds, (std::vector<std::string>{"text", "file", "file", "text", "text", "text"}));
    EXPECT_EQ(texts(session()), (std::vector<std::string>{"A", "B", "C", "D"}));

    auto promised = files(session());
    ASSERT_EQ(promised.size(), 2u);
    auto& [pdf, pdfType] = promised[0];
    auto& [loopback, loopbackType] = promised[1];
    EXPECT_EQ(pdf->url.text(), "https://files.example/a.pdf");
    // Only the last path component of docs/a.pdf is kept as the name.
    EXPECT_EQ(pdf->name, "a.pdf");
    EXPECT_EQ(pdf->mime, "application/pdf");
    EXPECT_EQ(pdfType, "com.adobe.pdf");
    EXPECT_EQ(loopback->url.text(), "http://127.0.0.1:8080/y");
    // Without a name or type the promise is named Attachment with the generic binary type and the
    // generic data identifier.
    EXPECT_EQ(loopback->name, "Attachment");
    EXPECT_EQ(loopback->mime, "application/octet-stream");
    EXPECT_EQ(loopbackType, "public.data");
    for (auto& [promise, type] : promised) {
        EXPECT_EQ(promise->backend, "http://127.0.0.1:9/");
        EXPECT_EQ(promise->token, "secret");
        // 36 characters is the length of a UUID in its hyphenated text form.
        EXPECT_EQ(promise->id.size(), 36u);
        EXPECT_EQ(drag->promises.at(promise->id), promise);
    }
    EXPECT_NE(pdf->id, loopback->id);
    // The current list keeps the promises in the order they were made.
    EXPECT_EQ(drag->currentPromises, (std::vector<std::string>{pdf->id, loopback->id}));
    EXPECT_EQ(drag->promises.size(), 2u);

    // The pointer (150, 260) in the window at (100, 200) whose content view is 5 points in.
    for (auto& item : session().items) EXPECT_EQ(item.frame, (Rect{{45, 60}, {240, 40}}));
    // Item 1 is A's first promise, whose drag image shows the owning item's title.
    EXPECT_EQ(session().items[1].image.text, "A");
}

TEST_F(NativeDragTest, NamesAndTypesOfPromisedFiles) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> mime;
        std::string expectedName;
        std::string expectedMime;
        std::string expectedType;
    };
    // Traced: only the last path component is kept, so a/b/c.pdf gives c.pdf and a/b/ gives b; "."
    // and ".." steps are not resolved, so ../.. gives ..; a backslash is no separator; the type is
    // chosen from the extension or the MIME type, case-insensitively, while the MIME text is kept
    // as given.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "Attachment", "application/octet-stream", "public.data"},
        {"c.pdf", "application/pdf", "c.pdf", "application/pdf", "com.adobe.pdf"},
        {"a/b/c.pdf", "IMAGE/PNG", "c.pdf", "IMAGE/PNG", "public.png"},
        {"/abs/notes.txt", "text/plain", "notes.txt", "text/plain", "public.plain-text"},
        {"a/b/", "application/x-unknown", "b", "application/x-unknown", "public.data"},
        {"./x", "", "x", "", "public.data"},
        {"", std::nullopt, "", "application/octet-stream", "public.data"},
        {"..", std::nullopt, "..", "application/octet-stream", "public.data"},
        {"../..", std::nullopt, "..", "application/octet-stream", "public.data"},
        {"/", std::nullopt, "/", "application/octet-stream", "public.data"},
        {"a\\b.txt", std::nullopt, "a\\b.txt", "application/octet-stream", "public.data"},
    };
    boost::json::array list;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each file gets its own address by index, so all eleven are promised and can be matched
        // to the cases in order.
        boost::json::object file{{"url", "https://files.example/" + std::to_string(i)}};
        if (cases[i].name) file["name"] = *cases[i].name;
        if (cases[i].mime) file["mimeType"] = *cases[i].mime;
        list.push_back(file);
    }
    boost::json::object args{{"items", boost::json::array{boost::json::object{{"files", list}}}}};
    ASSERT_EQ(start(boost::json::serialize(args)), std::nullopt);
    auto promised = files(session());
    // Names such as "", "..", and "/" still reach the promise here; NativeFilePromise refuses them
    // when it writes.
    ASSERT_EQ(promised.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name.value_or("<absent>"));
        EXPECT_EQ(promised[i].first->name, cases[i].expectedName);
        EXPECT_EQ(promised[i].first->mime, cases[i].expectedMime);
        EXPECT_EQ(promised[i].second, cases[i].expectedType);
    }
}

TEST_F(NativeDragTest, BackendAndTokenOfTheDrag) {
    struct Case {
        bool production;
        std::string args;
        std::string backend;
        std::optional<std::string> token;
    };
    // No keys give an empty backend and no token; non-string values are ignored; an empty token is
    // kept and is not the same as none; the production bundle uses its own endpoint whatever
    // backendUrl says, and keeps the token.
    const Case cases[] = {
        {false, "", "", std::nullopt},
        {false, R"("backendUrl":7,"token":7,)", "", std::nullopt},
        {false, R"("backendUrl":"https://dev.example","token":"",)", "https://dev.example", ""},
        {true, R"("backendUrl":"https://dev.example","token":"t",)", "https://api.kivo.app", "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        SetUp();
        useBundle(c.production, "development");
        ASSERT_EQ(start("{" + c.args + R"("items":[{"files":[{"url":"https://files.example/f"}]}]})"),
                  std::nullopt);
        // back(), because SetUp keeps the recorder and each case adds one more session.
        auto promised = files(sessions->sessions().back());
        ASSERT_EQ(promised.size(), 1u);
        EXPECT_EQ(promised[0].first->backend, c.backend);
        EXPECT_EQ(promised[0].first->token, c.token);
    }
}

TEST_F(NativeDragTest, InProductionTheBackendsPathsGoToTheProductionEndpoint) {
    useBundle(true, "appstore");
    // In production, an address whose path begins with the backend's API prefix is moved to the
    // production endpoint: the scheme becomes https, host and port are replaced, and user info,
    // path, query and fragment are kept. A path that only contains the prefix, lacks its trailing
    // slash, or differs in case is left alone, and the loopback address is dropped.
    ASSERT_EQ(start(R"({"items":[{"files":[
        {"url":"https://staging.example:8443/api/kivo3/files/1?download=1#top"},
        {"url":"https://user@other.example/api/kivo3/a"},
        {"url":"http://remote.example/api/kivo3/b"},
        {"url":"https://cdn.example:8443/files/api/kivo3/c?x=1"},
        {"url":"https://cdn.example/api/kivo3"},
        {"url":"https://cdn.example/API/kivo3/d"},
        {"url":"http://127.0.0.1:8080/e"}
    ]}]})"),
              std::nullopt);
    // A remote http address passes once it is the endpoint's; loopback is for development only.
    EXPECT_EQ(promiseUrls(session()), (std::vector<std::string>{
                                          "https://api.kivo.app/api/kivo3/files/1?download=1#top",
                                          "https://user@api.kivo.app/api/kivo3/a",
                                          "https://api.kivo.app/api/kivo3/b",
                                          "https://cdn.example:8443/files/api/kivo3/c?x=1",
                                          "https://cdn.example/api/kivo3",
                                          "https://cdn.example/API/kivo3/d",
                                      }));
}

TEST_F(NativeDragTest, OutsideProductionAddressesStayAndLoopbackNeedsTheDevelopmentChannel) {
    const char* args = R"({"items":[{"files":[
        {"url":"https://staging.example/api/kivo3/files/1"},
        {"url":"http://127.0.0.1:8080/e"},
        {"url":"http://localhost:8080/f"}
    ]}]})";
    // The default test bundle accepts numeric loopback but drops the localhost name.
    ASSERT_EQ(start(args), std::nullopt);
    EXPECT_EQ(promiseUrls(session()), (std::vector<std::string>{"https://staging.example/api/kivo3/files/1",
                                                                "http://127.0.0.1:8080/e"}));

    // The second run uses session(1) because SetUp keeps the recorder and the first run's session
    // is still at index 0.
    SetUp();
    // A non-production bundle outside the development channel drops the loopback address too.
    useBundle(false, "appstore");
    ASSERT_EQ(start(args), std::nullopt);
    EXPECT_EQ(promiseUrls(session(1)), std::vector<std::string>{"https://staging.example/api/kivo3/files/1"});
}

TEST_F(NativeDragTest, ASessionEndedWithoutADropLetsItsPromisesGo) {
    const char* args = R"({"items":[{"files":[{"url":"https://files.example/1"},{"url":"https://files.example/2"}]}]})";
    ASSERT_EQ(start(args), std::nullopt);
    // The first drag's promise ids, checked below to survive the second session's cancel.
    auto kept = drag->currentPromises;

    // Dropped with a copy: the promises wait for their writes.
    onMain([&] {
        // Both inside and outside the application the drag offers copy only.
        EXPECT_EQ(drag->sourceOperationMask(platform::DraggingContext::outsideApplication), DragOperation::copy);
        EXPECT_EQ(drag->sourceOperationMask(platform::DraggingContext::withinApplication), DragOperation::copy);
        session(0).source->sessionEnded({1, 1}, DragOperation::copy);
    });
    EXPECT_FALSE(drag->active);
    EXPECT_TRUE(drag->currentPromises.empty());
    // Ending the session clears the current list but leaves both promises in the table until their
    // writes end.
    EXPECT_EQ(drag->promises.size(), 2u);

    // Cancelled: only the cancelled session's promises go.
    ASSERT_EQ(start(args), std::nullopt);
    // The second start adds two more promises, four in all.
    EXPECT_EQ(drag->promises.size(), 4u);
    // Cancelling the second session removes just its two promises.
    onMain([&] { sessions->cancel(1); });
    EXPECT_FALSE(drag->active);
    EXPECT_TRUE(drag->currentPromises.empty());
    EXPECT_EQ(drag->promises.size(), 2u);
    for (auto& id : kept) EXPECT_TRUE(drag->promises.contains(id));

    // A write that ends takes its own promise out.
    onMain([&] { drag->removePromise(kept[0]); });
    // removePromise takes out only the id it is given.
    EXPECT_EQ(drag->promises.size(), 1u);
    EXPECT_TRUE(drag->promises.contains(kept[1]));
}

}  // namespace
}  // namespace kivo::features
