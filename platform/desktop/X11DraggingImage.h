#pragma once
// The drag image of an XDND session: a window of its own that follows the pointer and never
// takes a drop, drawn with cairo and pango in the desktop's look.

#include "platform/desktop/Dragging.h"
#include "platform/desktop/X11Connection.h"

#include <cairo.h>

namespace kivo::platform::x11drag {

// What the desktop says of its look through XSETTINGS: the theme's name ("Net/ThemeName") and
// the interface font ("Gtk/FontName").
struct DesktopLook {
    std::string theme;
    std::string font;
};

class ImageWindow {
public:
    // Made off screen, mapped; shown once it is moved to the pointer. No window where the server
    // has no visual for it.
    ImageWindow(x11::Connection& x, const DragImage& image);
    ~ImageWindow();
    ImageWindow(const ImageWindow&) = delete;
    ImageWindow& operator=(const ImageWindow&) = delete;

    xcb_window_t window() const { return window_; }
    // Its lower left at the pointer.
    void follow(const x11::Pointer& pointer);
    void paint();
    void hide();
    // The window goes, and what cairo knows of the connection with it.
    void close();

private:
    void shape(std::uint16_t width, std::uint16_t height);
    bool compositing();
    void releaseSurface();

    x11::Connection& x_;
    DragImage image_;
    xcb_window_t window_ = XCB_NONE;
    cairo_surface_t* surface_ = nullptr;
    DesktopLook look_;
};

}  // namespace kivo::platform::x11drag
