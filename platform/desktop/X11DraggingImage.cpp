/*
 * Draws the drag image in an X window of its own. The constructor makes an override-redirect
 * window off screen, 32-bit where the server has such a visual, types it as a DND window and gives
 * it a cairo surface. It also reads the theme's name and font from the XSETTINGS manager once, and
 * paint() uses them. paint() fills a rounded rectangle and lays out the text with pango; follow()
 * moves the window so its lower left sits at the pointer. Without a compositing manager the window
 * is shaped to the outline, since clear pixels would show black. close() and the destructor both
 * finish cairo's device; close() also destroys the window.
 */
#include "platform/desktop/X11DraggingImage.h"

#include <cairo-xcb.h>
#include <pango/pangocairo.h>
#include <xcb/shape.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kivo::platform::x11drag {

namespace {

// Parses the XSETTINGS property. Its layout is a byte-order flag at 0, a count of settings at 8,
// and settings from 12. Each setting holds a type byte, a 16-bit name length, the name padded to 4
// and a serial, then its value. A field that would run past the data, or an unknown type, stops
// the parse and keeps what was found. With no manager the look stays empty.
DesktopLook desktopLook(x11::Connection& x) {
    DesktopLook look;
    auto* c = x.get();
    x11::Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, x.atom("_XSETTINGS_S0")), nullptr));
    if (!owner || owner->owner == XCB_NONE) return look;
    auto data = x.bytes(owner->owner, x.atom("_XSETTINGS_SETTINGS"), 1 << 16);
    if (!data || data->size() < 12) return look;
    // A first byte of 1 means the most significant byte comes first.
    bool big = (*data)[0] == 1;
    auto byte = [&](std::size_t at) { return std::uint32_t(static_cast<unsigned char>((*data)[at])); };
    // For bytes 0x01 0x02 this gives 0x0102 when `big` is set, else 0x0201.
    auto card16 = [&](std::size_t at) { return big ? byte(at) << 8 | byte(at + 1) : byte(at + 1) << 8 | byte(at); };
    auto card32 = [&](std::size_t at) {
        return big ? card16(at) << 16 | card16(at + 2) : card16(at + 2) << 16 | card16(at);
    };
    // Rounds up to a multiple of 4, as XSETTINGS pads names and strings: 5 gives 8, 8 stays 8.
    auto padded = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    std::size_t at = 12;
    for (std::uint32_t n = card32(8); n > 0 && at + 4 <= data->size(); --n) {
        auto type = byte(at);
        std::size_t nameLength = card16(at + 2);
        // Skips the name and the 4-byte serial. A 13-byte name at offset 12 puts the value at 12 +
        // 4 + 16 + 4 = 36.
        std::size_t value = at + 4 + padded(nameLength) + 4;
        if (value > data->size()) break;
        std::string name = data->substr(at + 4, nameLength);
        if (type == 0) {
            // An integer setting's value is 4 bytes and is not read.
            at = value + 4;
        } else if (type == 1) {
            if (value + 4 > data->size()) break;
            // A string value is a 32-bit length followed by its bytes, padded to 4.
            std::size_t length = card32(value);
            if (value + 4 + length > data->size()) break;
            std::string text = data->substr(value + 4, length);
            if (name == "Net/ThemeName") look.theme = text;
            if (name == "Gtk/FontName") look.font = text;
            at = value + 4 + padded(length);
        } else if (type == 2) {
            // A colour's value is four 16-bit channels, 8 bytes in all, and is skipped.
            at = value + 8;
        } else {
            break;
        }
    }
    return look;
}

struct Rgba {
    double r, g, b, a;
};

// Dark colours where the desktop's theme is a dark one ($GTK_THEME, else XSETTINGS), else light.
std::pair<Rgba, Rgba> imageColours(const DesktopLook& look) {
    const char* variable = std::getenv("GTK_THEME");
    std::string name = variable && *variable ? variable : look.theme;
    // Lowercased so that a name such as "Adwaita-Dark" matches.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // The dark look is a near-black fill with a white label at 85% alpha; the light look is white
    // with a black label.
    if (name.find("dark") != std::string::npos) return {{0.118, 0.118, 0.118, 1}, {1, 1, 1, 0.85}};
    return {{1, 1, 1, 1}, {0, 0, 0, 0.85}};
}

void drawImage(cairo_t* cr, const DragImage& image, const DesktopLook& look) {
    auto [background, label] = imageColours(look);
    // SOURCE with transparent black clears the alpha too, so the corners outside the rounded
    // rectangle stay clear. OVER then blends the fill and text.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    double w = image.size.width, h = image.size.height;
    // The radius is capped at half the smaller side: 40x20 with radius 15 uses 10, making the ends
    // semicircles.
    double r = std::min({image.cornerRadius, w / 2, h / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, background.r, background.g, background.b, background.a);
    cairo_fill(cr);

    PangoLayout* layout = pango_cairo_create_layout(cr);
    // The desktop's interface font in the image's size and weight.
    PangoFontDescription* font = pango_font_description_from_string(look.font.empty() ? "Sans" : look.font.c_str());
    // A font string that names only a size or style has no family.
    if (!pango_font_description_get_family(font)) pango_font_description_set_family(font, "Sans");
    // An absolute size is in device units times PANGO_SCALE, and it replaces any size the
    // desktop's font gave.
    pango_font_description_set_absolute_size(font, image.fontSize * PANGO_SCALE);
    pango_font_description_set_weight(font, image.fontWeight == DragImage::Weight::regular    ? PANGO_WEIGHT_NORMAL
                                            : image.fontWeight == DragImage::Weight::semibold ? PANGO_WEIGHT_SEMIBOLD
                                                                                              : PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, image.text.data(), int(image.text.size()));
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    // The origin is the text's lower left, from the image's lower left.
    cairo_move_to(cr, image.textOrigin.x, h - image.textOrigin.y - logical.height);
    cairo_set_source_rgba(cr, label.r, label.g, label.b, label.a);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
}

}  // namespace

// A 32-bit override-redirect window where the server has such a visual, else the root's.
ImageWindow::ImageWindow(x11::Connection& x, const DragImage& image) : x_(x), image_(image) {
    auto* c = x_.get();
    auto* screen = x_.screen();
    xcb_visualtype_t* visual = nullptr;
    std::uint8_t depth = 0;
    // Looks for a 32-bit TrueColor visual, whose extra bits hold alpha.
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem && !visual; xcb_depth_next(&depths)) {
        if (depths.data->depth != 32) continue;
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
            if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                visual = visuals.data;
                depth = 32;
                break;
            }
    }
    xcb_colormap_t colormap = screen->default_colormap;
    if (visual) {
        // A window whose visual is not the root's needs a colormap of that visual.
        colormap = xcb_generate_id(c);
        xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual->visual_id);
    } else {
        // Falls back to the root's visual and depth, with the default colormap.
        for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem && !visual;
             xcb_depth_next(&depths))
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals))
                if (visuals.data->visual_id == screen->root_visual) {
                    visual = visuals.data;
                    depth = depths.data->depth;
                    break;
                }
    }
    // Without a visual, window_ stays XCB_NONE and surface_ null, so follow, paint, hide and close
    // do nothing.
    if (!visual) return;
    window_ = xcb_generate_id(c);
    // The values follow the order of the mask bits: background 0, border 0, override-redirect on,
    // exposure events, colormap. A border pixel is needed when the depth differs from the
    // parent's.
    const std::uint32_t values[]{0, 0, 1, XCB_EVENT_MASK_EXPOSURE, colormap};
    auto width = std::uint16_t(std::lround(image_.size.width));
    auto height = std::uint16_t(std::lround(image_.size.height));
    // X rejects a zero size: a width of 0.4 rounds to 0, and both sides become 1.
    if (!width || !height) width = height = 1;
    // Placed far off screen, so it is mapped but unseen until follow() moves it.
    xcb_create_window(c, depth, window_, screen->root, -10000, -10000, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual->visual_id,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                          XCB_CW_COLORMAP,
                      values);
    xcb_atom_t dnd = x_.atom("_NET_WM_WINDOW_TYPE_DND");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, x_.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                        &dnd);
    if (!compositing()) shape(width, height);
    surface_ = cairo_xcb_surface_create(c, window_, visual, width, height);
    look_ = desktopLook(x_);
    xcb_map_window(c, window_);
}

ImageWindow::~ImageWindow() { releaseSurface(); }

// Whether a compositing manager draws the screen: else a 32-bit window's clear pixels show black.
bool ImageWindow::compositing() {
    auto* c = x_.get();
    x11::Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        c, xcb_get_selection_owner(c, x_.atom("_NET_WM_CM_S" + std::to_string(x_.screenNumber()))), nullptr));
    // The selection is named per screen, for example _NET_WM_CM_S0.
    return owner && owner->owner != XCB_NONE;
}

// The window takes the rounded rectangle's outline: the pixels whose centres it holds.
void ImageWindow::shape(std::uint16_t width, std::uint16_t height) {
    auto* shape = xcb_get_extension_data(x_.get(), &xcb_shape_id);
    if (!shape || !shape->present) return;
    // Uses the rounded pixel size, so the shape matches the window.
    double r = std::min({image_.cornerRadius, width / 2.0, height / 2.0});
    // How far the outline stands in from the side on the `row`th row from the top or bottom.
    auto inset = [r](int row) {
        // dy is how far the row's centre lies from the arc's centre. With r = 4 on row 0, dy = 3.5
        // and the circle meets the row at 2.06, so the inset is 2: pixel 2's centre, 2.5, is
        // inside and pixel 1's is not.
        double dy = r - (row + 0.5);
        if (dy <= 0) return 0;
        return int(std::ceil(r - std::sqrt(std::max(0.0, r * r - dy * dy)) - 0.5));
    };
    std::vector<xcb_rectangle_t> rows;
    for (int y = 0; y < height;) {
        // Bottom rows mirror top rows by their distance from the nearer edge.
        int in = inset(std::min(y, height - 1 - y));
        int end = y + 1;
        while (end < height && inset(std::min(end, height - 1 - end)) == in) ++end;
        // A row whose insets meet or cross holds no pixel and is left out.
        if (2 * in < width)
            rows.push_back({std::int16_t(in), std::int16_t(y), std::uint16_t(width - 2 * in), std::uint16_t(end - y)});
        y = end;
    }
    xcb_shape_rectangles(x_.get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, window_, 0,
                         0, std::uint32_t(rows.size()), rows.data());
}

void ImageWindow::follow(const x11::Pointer& pointer) {
    if (!window_) return;
    // X's y counts down from the top, so subtracting the height puts the lower left at the
    // pointer.
    const std::uint32_t position[]{std::uint32_t(pointer.x),
                                   std::uint32_t(pointer.y - std::lround(image_.size.height))};
    xcb_configure_window(x_.get(), window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
}

void ImageWindow::paint() {
    if (!surface_) return;
    cairo_t* cr = cairo_create(surface_);
    drawImage(cr, image_, look_);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
}

void ImageWindow::hide() {
    if (!window_) return;
    xcb_unmap_window(x_.get(), window_);
    // Flushed so the window goes at once rather than at the next flush.
    xcb_flush(x_.get());
}

void ImageWindow::close() {
    releaseSurface();
    // The exchange leaves window_ as XCB_NONE, so a later close() does nothing more.
    if (window_) xcb_destroy_window(x_.get(), std::exchange(window_, XCB_NONE));
}

// cairo keeps what it knows of an X connection, found by the connection's address, until its
// device is finished: left behind, it would be taken for a later connection that happens to get
// the same address, whose screens it does not know.
void ImageWindow::releaseSurface() {
    if (!surface_) return;
    // The device is referenced before the surface is destroyed, since that may drop the last
    // reference to it.
    cairo_device_t* device = cairo_device_reference(cairo_surface_get_device(surface_));
    cairo_surface_destroy(std::exchange(surface_, nullptr));
    if (!device) return;
    cairo_device_finish(device);
    cairo_device_destroy(device);
}

}  // namespace kivo::platform::x11drag
