#include "extensions/KivoNativeShare/GtkSheet.h"

#include "platform/core/MainActor.h"

#include <boost/asio/steady_timer.hpp>

#include <gtk/gtk.h>

#include <chrono>
#include <memory>

namespace kivo::share {

using platform::MainActor;

namespace {

// Often enough for a spinner and for typing, rare enough to cost nothing while idle.
constexpr auto kPumpInterval = std::chrono::milliseconds(8);
// A burst of events is served a slice at a time, so the main actor's own tasks are not held up.
constexpr int kEventsPerTurn = 64;

void pump(std::shared_ptr<boost::asio::steady_timer> timer) {
    for (int i = 0; i < kEventsPerTurn && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    timer->expires_after(kPumpInterval);
    timer->async_wait([timer](const boost::system::error_code& error) {
        if (!error) pump(timer);
    });
}

}  // namespace

bool startGtk() {
    MainActor::assertOnMain();
    static const bool started = [] {
        if (!gtk_init_check(nullptr, nullptr)) return false;
        pump(std::make_shared<boost::asio::steady_timer>(MainActor::context()));
        return true;
    }();
    return started;
}

GtkSheet::GtkSheet() {
    MainActor::assertOnMain();
    // Owned here until the window takes them.
    spinner_ = GTK_WIDGET(g_object_ref_sink(gtk_spinner_new()));
    label_ = GTK_WIDGET(g_object_ref_sink(gtk_label_new("")));
    button_ = GTK_WIDGET(g_object_ref_sink(gtk_button_new_with_label("")));
    gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label_), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_justify(GTK_LABEL(label_), GTK_JUSTIFY_CENTER);
    // Without a width in characters a wrapping label asks for the whole line's width.
    gtk_label_set_max_width_chars(GTK_LABEL(label_), 40);
}

GtkSheet::~GtkSheet() {
    if (window_) gtk_widget_destroy(window_);
    for (auto* widget : {spinner_, label_, button_}) g_object_unref(widget);
}

void GtkSheet::setStatus(const std::string& text) {
    // Pango limits lines per paragraph: a line separator breaks the line without starting another
    // paragraph, so the limit counts every line of the text. What is read out is the text itself.
    std::string shown;
    for (char c : text) {
        if (c == '\n') shown += "\u2028";
        else shown += c;
    }
    gtk_label_set_text(GTK_LABEL(label_), shown.c_str());
    atk_object_set_name(gtk_widget_get_accessible(label_), text.c_str());
}

void GtkSheet::setButtonTitle(const std::string& title) { gtk_button_set_label(GTK_BUTTON(button_), title.c_str()); }

void GtkSheet::setAction(std::function<void()> action) { action_ = std::move(action); }

void GtkSheet::press() {
    if (action_) action_();
}

void GtkSheet::present() {
    if (window_) return;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Kivo");
    gtk_window_set_default_size(GTK_WINDOW(window_), sheetWidth, sheetHeight);
    gtk_widget_set_size_request(window_, sheetWidth, sheetHeight);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    // A small transient window of its own: window managers place and decorate it as a dialog.
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    // Closing the window is the button: the request must end either way.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkSheet*>(self)->press();
                         return TRUE;
                     }),
                     this);

    gtk_spinner_start(GTK_SPINNER(spinner_));
    gtk_widget_set_halign(spinner_, GTK_ALIGN_CENTER);

    g_signal_connect(button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<GtkSheet*>(self)->press();
                     }),
                     this);
    auto* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
    gtk_widget_add_accelerator(button_, "clicked", accelerators, GDK_KEY_Escape, GdkModifierType(0),
                               GTK_ACCEL_VISIBLE);
    g_object_unref(accelerators);
    atk_object_set_accessible_id(gtk_widget_get_accessible(button_), cancelIdentifier);
    gtk_widget_set_halign(button_, GTK_ALIGN_CENTER);

    atk_object_set_accessible_id(gtk_widget_get_accessible(label_), statusIdentifier);
    gtk_label_set_lines(GTK_LABEL(label_), statusLines);
    gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, sheetSpacing);
    gtk_widget_set_margin_start(box_, sheetMargin);
    gtk_widget_set_margin_end(box_, sheetMargin);
    gtk_widget_set_margin_top(box_, sheetMargin);
    gtk_widget_set_margin_bottom(box_, sheetMargin);
    gtk_widget_set_halign(box_, GTK_ALIGN_FILL);
    gtk_widget_set_valign(box_, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(box_), spinner_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box_), label_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box_), button_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkSheet::hideSpinner() {
    gtk_spinner_stop(GTK_SPINNER(spinner_));
    gtk_widget_hide(spinner_);
}

}  // namespace kivo::share
