// The sheet as a real window on a private X server: its layout, texts and accessibility
// identifiers read back from the widgets, its pixels from the server, Escape typed on it, and the
// controller deciding when it appears. GTK opens one display per process, so the cases run in a
// child process of this test binary that is pointed at a virtual display of its own.

#include "extensions/KivoNativeShare/GtkSheet.h"
#include "tests/share/ShareFixture.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The parent process's environment, handed to Xvfb unchanged and filtered for the child.
extern char** environ;

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
namespace file_error = platform::file_error;

// Present only in the child's environment; it decides whether the display cases are registered.
constexpr const char* kChildVariable = "KIVO_SHARE_GTK_CASES";

// Xvfb on a display number it picks itself, without TCP; ended with the object.
class VirtualScreen {
public:
    // Xvfb's -displayfd writes the chosen display number and a newline into the pipe. If the pipe,
    // the spawn or the read fails, name_ stays empty, which the test treats as Xvfb not starting.
    VirtualScreen() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                      "-screen", "0", "1024x768x24"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // In Xvfb, the pipe's read end is closed and stderr goes to /dev/null.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawnp finds Xvfb on PATH.
        if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c;
        // The parent's write end is closed above, so a read returns 0 if Xvfb exits without
        // writing. Each byte waits up to 30 seconds, and reading stops at a newline, EOF, a
        // timeout or an error. For example, the bytes '1', '2', '\n' give the name ":12".
        pollfd ready{fds[0], POLLIN, 0};
        while (pid_ > 0 && ::poll(&ready, 1, 30'000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    // The server is terminated and reaped, and waitpid is retried when a signal interrupts it.
    ~VirtualScreen() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// Names the child registers its cases under and the parent looks for in the child's output; the
// index of each name is used by the registration below.
const char* const kCases[] = {"LayoutTextsAndIdentifiers",         "EscapePressesTheButton",
                              "AQuickShareOpensNoWindow",          "TheWindowFollowsTheShare",
                              "AQuickFailureOpensTheWindowAtOnce", "ACommandLineFailureShowsInTheWindow"};

// Starts a virtual display, runs this same binary again on it, limited to the GtkSheetOnDisplay
// cases, and judges the child by its exit status and its output.
TEST(GtkSheet, BehavesOnAVirtualDisplay) {
    TemporaryHome home;
    VirtualScreen screen;
    ASSERT_FALSE(screen.name().empty()) << "Xvfb did not start";
    // Fontconfig keeps its caches until the process ends; a sanitizer build would call them leaks.
    auto suppressions = home.root() / "leaks.supp";
    // LeakSanitizer reads this file through the suppressions option built below.
    writeFile(suppressions, "leak:libfontconfig.so\n");

    std::vector<std::string> env;
    std::string leakOptions = "suppressions=" + suppressions.string();
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("LSAN_OPTIONS=")) leakOptions += ":" + std::string(entry.substr(13));
        else if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=")) env.emplace_back(entry);
    }
    env.push_back("LSAN_OPTIONS=" + leakOptions);
    env.push_back("DISPLAY=" + screen.name());
    env.push_back(std::string(kChildVariable) + "=1");
    // The accessibility bus is the desktop's; the identifiers are read from the widgets' objects.
    env.push_back("NO_AT_BRIDGE=1");
    // Forces X11, so Xvfb is used even where Wayland is available.
    env.push_back("GDK_BACKEND=x11");
    // Keys sent to a window reach GTK as core events, which it then selects.
    env.push_back("GDK_CORE_DEVICE_EVENTS=1");
    // /proc/self/exe reruns this test binary; the filter selects only the cases the child
    // registers.
    std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=GtkSheetOnDisplay.*"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // One pipe collects both the child's stdout and its stderr, so failures inside the child
    // appear in the parent's messages.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child = -1;
    // posix_spawn does no PATH search and passes the filtered envp in place of environ.
    int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    // The write end was closed in the parent, so reading ends at EOF once the child and its copies
    // of the pipe are gone.
    std::string output;
    char buffer[4096];
    // Interrupted reads are retried; any other error stops collecting.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output.append(buffer, std::size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // A case that never ran, for example because it was not registered, has no OK line and fails
    // here even when the child exited with 0.
    for (auto* name : kCases)
        EXPECT_NE(output.find(std::string("[       OK ] GtkSheetOnDisplay.") + name), std::string::npos) << output;
}

// --- The cases, in the child ---

class GtkCase : public ::testing::Test {
protected:
    // GTK is started through onMain, as are the later GTK calls.
    void SetUp() override {
        bool started = false;
        onMain([&] { started = share::startGtk(); });
        ASSERT_TRUE(started) << "GTK cannot open " << std::getenv("DISPLAY");
    }
    void TearDown() override {
        onMain([&] {
            // The window may outlive the case while the controller's task ends.
            if (sheet && sheet->window()) g_signal_handlers_disconnect_by_data(sheet->window(), &draws);
            // The controller is released before the sheet it was given.
            controller.reset();
            sheet.reset();
        });
        drainMain();
    }

    void makeSheet() {
        onMain([&] { sheet = std::make_shared<share::GtkSheet>(); });
    }
    // The delay goes to the scripted work's steps, and viewDidLoad starts the share. The cases use
    // 1h when only the outcome matters and 30ms when the window must appear while the work is held
    // at a gate.
    void startController(platform::ContinuousClock::duration delay) {
        makeSheet();
        onMain([&] {
            controller = share::ShareViewController::make(sheet, request, work.steps(delay));
            controller->viewDidLoad();
        });
    }
    // On the main actor: whether the window is on the screen and has been drawn since `since` draws.
    bool shown(int since = 0) const {
        return sheet->window() && gtk_widget_get_mapped(sheet->window()) && draws > since;
    }
    void countDraws() {
        onMain([&] {
            // The unary + turns the captureless lambda into a plain function pointer for
            // G_CALLBACK. Returning FALSE lets other draw handlers run as well.
            g_signal_connect_after(sheet->window(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) {
                                       ++*static_cast<int*>(count);
                                       return FALSE;
                                   }),
                                   &draws);
        });
    }
    // Escape, typed on the window as the X server delivers it.
    void typeEscape() {
        // The key is sent through the button, whose action Escape must trigger.
        onMain([&] { EXPECT_TRUE(gtk_test_widget_send_key(sheet->button(), GDK_KEY_Escape, GdkModifierType(0))); });
    }
    // The status as it is read out.
    std::string labelText() {
        std::string text;
        // Read from the accessible object, which is what a screen reader reports, not from the
        // label's text.
        onMain([&] { text = atk_object_get_name(gtk_widget_get_accessible(sheet->label())); });
        return text;
    }
    std::string buttonTitle() {
        std::string text;
        onMain([&] { text = gtk_button_get_label(GTK_BUTTON(sheet->button())); });
        return text;
    }

    TemporaryHome home;
    ScriptedWork work;
    std::shared_ptr<RecordingRequest> request = std::make_shared<RecordingRequest>();
    std::shared_ptr<share::GtkSheet> sheet;
    std::shared_ptr<share::ShareViewController> controller;
    // Counts the window's draws once countDraws has connected the handler.
    int draws = 0;
};

// How many colours the window's pixels inside `area` hold.
std::size_t coloursIn(GdkPixbuf* shot, const GtkAllocation& area) {
    // Each pixel becomes a 24-bit RGB key, so only distinct colours are counted. The area is
    // clipped to the shot's size, and a region painted in a single colour gives 1.
    std::set<std::uint32_t> colours;
    int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    for (int y = area.y; y < area.y + area.height && y < gdk_pixbuf_get_height(shot); ++y)
        for (int x = area.x; x < area.x + area.width && x < gdk_pixbuf_get_width(shot); ++x) {
            // Rows are stride bytes apart and pixels are channels bytes wide, so any alpha byte is
            // skipped.
            const guchar* p = pixels + y * stride + x * channels;
            colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
        }
    return colours.size();
}

struct LayoutTextsAndIdentifiers : GtkCase {
    void TestBody() override {
        makeSheet();
        onMain([&] {
            sheet->setStatus(std::string(share::preparingText));
            sheet->setButtonTitle(std::string(share::cancelTitle));
            // present() creates the window; the texts set before it must still show once it
            // exists.
            EXPECT_EQ(sheet->window(), nullptr) << "no window before the sheet is presented";
            sheet->present();
        });
        countDraws();
        ASSERT_TRUE(eventually([&] { return shown(); }));
        onMain([&] {
            auto* window = sheet->window();
            int width = 0, height = 0;
            gtk_window_get_size(GTK_WINDOW(window), &width, &height);
            EXPECT_EQ(width, 420);
            EXPECT_EQ(height, 220);
            EXPECT_EQ(gtk_window_get_type_hint(GTK_WINDOW(window)), GDK_WINDOW_TYPE_HINT_DIALOG);
            EXPECT_EQ(gtk_widget_get_allocated_width(window), 420);
            EXPECT_EQ(gtk_widget_get_allocated_height(window), 220);

            auto* box = sheet->box();
            EXPECT_EQ(gtk_widget_get_parent(box), window);
            EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(box)), GTK_ORIENTATION_VERTICAL);
            EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), 16);
            EXPECT_EQ(gtk_widget_get_margin_start(box), 24);
            EXPECT_EQ(gtk_widget_get_margin_end(box), 24);
            EXPECT_EQ(gtk_widget_get_margin_top(box), 24);
            EXPECT_EQ(gtk_widget_get_margin_bottom(box), 24);
            EXPECT_EQ(gtk_widget_get_valign(box), GTK_ALIGN_CENTER);
            // The box fills the 420-pixel window less its 24-pixel margins on both sides, which
            // gives 372.
            EXPECT_EQ(gtk_widget_get_allocated_width(box), 420 - 2 * 24);
            GList* children = gtk_container_get_children(GTK_CONTAINER(box));
            std::vector<GtkWidget*> order;
            for (GList* c = children; c; c = c->next) order.push_back(GTK_WIDGET(c->data));
            g_list_free(children);
            EXPECT_EQ(order, (std::vector<GtkWidget*>{sheet->spinner(), sheet->label(), sheet->button()}));

            gboolean active = FALSE;
            g_object_get(sheet->spinner(), "active", &active, nullptr);
            EXPECT_TRUE(active);
            EXPECT_TRUE(gtk_widget_get_visible(sheet->spinner()));

            auto* label = GTK_LABEL(sheet->label());
            EXPECT_STREQ(gtk_label_get_text(label), "Preparing shared content…");
            EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(sheet->label())), "Preparing shared content…");
            EXPECT_EQ(gtk_label_get_lines(label), 5);
            EXPECT_TRUE(gtk_label_get_line_wrap(label));
            EXPECT_EQ(gtk_label_get_ellipsize(label), PANGO_ELLIPSIZE_END);
            EXPECT_STREQ(atk_object_get_accessible_id(gtk_widget_get_accessible(sheet->label())), "kivo.share.status");
            EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(sheet->button())), "Cancel");
            EXPECT_STREQ(atk_object_get_accessible_id(gtk_widget_get_accessible(sheet->button())), "kivo.share.cancel");

            // A description far longer than the sheet ends in an ellipsis on the fifth line.
            std::string text(share::notPreparedPrefix);
            // Sixty sentences of about fifty characters each go far beyond five lines at this
            // width.
            for (int i = 0; i < 60; ++i) text += "The shared file could not be read from its place. ";
            sheet->setStatus(text);
        });
        int before = 0;
        // The draw count is taken before waiting, so the checks below see a layout drawn with the
        // long text.
        onMain([&] { before = draws; });
        ASSERT_TRUE(eventually([&] { return shown(before); }));
        onMain([&] {
            auto* layout = gtk_label_get_layout(GTK_LABEL(sheet->label()));
            EXPECT_LE(pango_layout_get_line_count(layout), 5);
            EXPECT_TRUE(pango_layout_is_ellipsized(layout));
            int width = 0, height = 0;
            gtk_window_get_size(GTK_WINDOW(sheet->window()), &width, &height);
            EXPECT_EQ(height, 220) << "the text does not grow the sheet";

            // What the server shows: text in the label, a title in the button.
            auto* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(sheet->window()), 0, 0, 420, 220);
            ASSERT_NE(shot, nullptr);
            GtkAllocation label, button, whole{0, 0, 420, 220};
            gtk_widget_get_allocation(sheet->label(), &label);
            gtk_widget_get_allocation(sheet->button(), &button);
            // A window holding only a background, or a background and one colour, would fail this
            // check; the label and the button each need more than one colour, which drawn text
            // provides.
            EXPECT_GT(coloursIn(shot, whole), 2u);
            EXPECT_GT(coloursIn(shot, label), 1u);
            EXPECT_GT(coloursIn(shot, button), 1u);
            g_object_unref(shot);
        });
    }
};

struct EscapePressesTheButton : GtkCase {
    void TestBody() override {
        int presses = 0;
        makeSheet();
        onMain([&] {
            // The action only counts presses, so the expectation can check that one Escape gives
            // exactly one press.
            sheet->setAction([&] { ++presses; });
            sheet->present();
        });
        countDraws();
        ASSERT_TRUE(eventually([&] { return shown(); }));
        typeEscape();
        EXPECT_TRUE(eventually([&] { return presses == 1; }));
    }
};

struct AQuickShareOpensNoWindow : GtkCase {
    void TestBody() override {
        // A 1h delay, with the work left ungated, completes the request without a window ever
        // being created or waiting to be presented.
        startController(1h);
        ASSERT_TRUE(eventually([&] { return request->completions == 1; }));
        onMain([&] {
            EXPECT_EQ(sheet->window(), nullptr);
            EXPECT_FALSE(controller->presentationPending());
        });
    }
};

struct TheWindowFollowsTheShare : GtkCase {
    void TestBody() override {
        // Both gates start closed: the prepare gate holds the work at "Preparing", and the wake
        // gate is reached when the work gets there.
        work.prepareGate = std::make_shared<Gate>();
        work.wakeGate = std::make_shared<Gate>();
        startController(30ms);
        ASSERT_TRUE(eventually([&] { return sheet->window() != nullptr; }));
        countDraws();
        ASSERT_TRUE(eventually([&] { return shown(); }));
        EXPECT_EQ(labelText(), "Preparing shared content…");
        EXPECT_EQ(buttonTitle(), "Cancel");

        work.prepareGate->open();
        // Once the wake gate is reached, the status and the button have switched to the opening
        // state.
        ASSERT_TRUE(eventually([&] { return work.wakeGate->reached; }));
        EXPECT_EQ(labelText(), "Opening Kivo…");
        EXPECT_EQ(buttonTitle(), "Close");

        // Close, once the share is in the inbox, completes it.
        typeEscape();
        ASSERT_TRUE(eventually([&] { return request->ends() == 1; }));
        onMain([&] { EXPECT_EQ(request->completions, 1); });
        // The completed share leaves exactly one item pending in the inbox.
        EXPECT_EQ(lib::Kivo3NativeInbox::pending().size(), 1u);
    }
};

struct AQuickFailureOpensTheWindowAtOnce : GtkCase {
    void TestBody() override {
        // A failed preparation opens the window at once despite the 1h delay, stops the spinner,
        // and shows the prefix followed by the error's description.
        work.prepareFailure = platform::PlatformError::file(file_error::readCorruptFile);
        startController(1h);
        ASSERT_TRUE(eventually([&] { return sheet->window() != nullptr; }));
        countDraws();
        ASSERT_TRUE(eventually([&] { return shown(); }));
        onMain([&] {
            EXPECT_FALSE(gtk_widget_get_visible(sheet->spinner()));
            gboolean active = TRUE;
            g_object_get(sheet->spinner(), "active", &active, nullptr);
            EXPECT_FALSE(active);
            // The request stays open until the user dismisses the window.
            EXPECT_EQ(request->ends(), 0);
        });
        EXPECT_EQ(labelText(), "Could not prepare this capture.\nThe file isn't in the correct format.");
        EXPECT_EQ(buttonTitle(), "Cancel");

        typeEscape();
        ASSERT_TRUE(eventually([&] { return request->ends() == 1; }));
        onMain([&] {
            // Escape on the failure sheet cancels the request, with userCancelled as the code.
            ASSERT_EQ(request->cancellations.size(), 1u);
            EXPECT_EQ(request->cancellations[0].code, file_error::userCancelled);
        });
    }
};

// What a file manager starts: the program's whole run, whose command line names a file that is
// gone. Its window is found among the toplevels, as the user finds it on the screen.
struct ACommandLineFailureShowsInTheWindow : GtkCase {
    void TestBody() override {
        auto missing = (home.root() / "gone.txt").string();
        std::promise<int> ended;
        auto status = ended.get_future();
        // The whole program runs on its own thread, while this thread searches for its window; the
        // promise carries its exit status.
        std::thread program([&] { ended.set_value(share::runProgram({missing})); });

        GtkWidget* window = nullptr;
        // Takes the last mapped toplevel, since the program's window is not reachable through the
        // fixture.
        auto found = eventually([&] {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* w = toplevels; w; w = w->next)
                if (gtk_widget_get_mapped(GTK_WIDGET(w->data))) window = GTK_WIDGET(w->data);
            g_list_free(toplevels);
            return window != nullptr;
        });
        if (found) {
            onMain([&] {
                EXPECT_EQ(gtk_window_get_type_hint(GTK_WINDOW(window)), GDK_WINDOW_TYPE_HINT_DIALOG);
                GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
                GList* children = gtk_container_get_children(GTK_CONTAINER(box));
                std::vector<GtkWidget*> views;
                for (GList* c = children; c; c = c->next) views.push_back(GTK_WIDGET(c->data));
                g_list_free(children);
                // Spinner, label and button, in the same order the layout case checks through the
                // sheet.
                ASSERT_EQ(views.size(), 3u);
                EXPECT_FALSE(gtk_widget_get_visible(views[0])) << "the spinner stops";
                EXPECT_EQ(std::string(atk_object_get_name(gtk_widget_get_accessible(views[1]))),
                          "Could not prepare this capture.\n" + missing + ": No such file or directory");
                EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(views[2])), "Cancel");
                // Clicking Cancel ends the program's run, which is expected to return usageError.
                gtk_button_clicked(GTK_BUTTON(views[2]));
            });
        } else {
            ADD_FAILURE() << "no window";
            ::raise(SIGINT);
        }
        // The wait is bounded by the test's patience, so a run that never ends fails this check.
        EXPECT_EQ(status.wait_for(test::patience), std::future_status::ready);
        program.join();
        EXPECT_EQ(status.get(), share::usageError);
    }
};

template <class Case>
void registerCase(const char* name) {
    ::testing::RegisterTest("GtkSheetOnDisplay", name, nullptr, nullptr, __FILE__, __LINE__,
                            []() -> GtkCase* { return new Case; });
}

// Only the child, which has a display of its own, holds the cases.
[[maybe_unused]] const bool registered = [] {
    // In the parent the variable is absent, so the parent registers none of the cases and runs
    // only the spawning test.
    if (!std::getenv(kChildVariable)) return false;
    registerCase<LayoutTextsAndIdentifiers>(kCases[0]);
    registerCase<EscapePressesTheButton>(kCases[1]);
    registerCase<AQuickShareOpensNoWindow>(kCases[2]);
    registerCase<TheWindowFollowsTheShare>(kCases[3]);
    registerCase<AQuickFailureOpensTheWindowAtOnce>(kCases[4]);
    // Last: a program's run ends the writes of the share for the process.
    registerCase<ACommandLineFailureShowsInTheWindow>(kCases[5]);
    return true;
}();

}  // namespace
}  // namespace kivo::test
