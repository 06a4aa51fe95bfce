#pragma once
// The sheet as a GTK 3 dialog window: 420 × 220, a vertical box (spacing 16, margins 24, centred
// vertically) holding the spinner, the status label (wrapping, at most 5 lines, ellipsized) and
// the button, which Escape presses. GTK runs on the main actor's thread: startGtk() opens the
// display there and pumps GLib's default context from the main actor, so one thread serves both.

#include "extensions/KivoNativeShare/Sheet.h"

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace kivo::share {

inline constexpr int sheetWidth = 420;
inline constexpr int sheetHeight = 220;
inline constexpr int sheetSpacing = 16;
inline constexpr int sheetMargin = 24;
inline constexpr int statusLines = 5;
inline constexpr const char* statusIdentifier = "kivo.share.status";
inline constexpr const char* cancelIdentifier = "kivo.share.cancel";

// On the main actor: whether GTK could open the display. Once it could, GLib's events are served
// from the main actor until the process ends. Later calls answer as the first did.
bool startGtk();

class GtkSheet final : public Sheet {
public:
    // On the main actor, after startGtk().
    GtkSheet();
    ~GtkSheet() override;
    GtkSheet(const GtkSheet&) = delete;
    GtkSheet& operator=(const GtkSheet&) = delete;

    void setStatus(const std::string& text) override;
    void setButtonTitle(const std::string& title) override;
    void setAction(std::function<void()> action) override;
    void present() override;
    void hideSpinner() override;

    // The window (none before present()) and the views.
    GtkWidget* window() const { return window_; }
    GtkWidget* box() const { return box_; }
    GtkWidget* spinner() const { return spinner_; }
    GtkWidget* label() const { return label_; }
    GtkWidget* button() const { return button_; }

private:
    void press();

    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    GtkWidget* spinner_ = nullptr;
    GtkWidget* label_ = nullptr;
    GtkWidget* button_ = nullptr;
    std::function<void()> action_;
};

}  // namespace kivo::share
