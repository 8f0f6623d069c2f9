#pragma once
// An X connection of the test's own, standing for another program on the
// desktop: its windows, and what the window manager says of every window's
// stacking and state.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Xlib last: it defines macros (Status, Bool, None) that clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
// Xlib's "no window, no atom" under a name of its own: "None" is an
// enumerator in the program's headers that a batch-mate may include.
inline constexpr unsigned long kXNone = None;
#undef None

namespace lrpm::platform::gtk::test {

class XClient {
public:
    XClient() : display_(XOpenDisplay(nullptr)) {}
    ~XClient() {
        if (display_) XCloseDisplay(display_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    Display* display() const { return display_; }
    ::Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    // The 32-bit items of a property (window ids, atoms, cardinals).
    std::vector<unsigned long> items(::Window window, const char* name) const {
        Atom type = kXNone;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(display_, window, atom(name), 0, 1 << 16, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            out.assign(values, values + count);
        }
        if (data) XFree(data);
        return out;
    }

    // The window manager's stacking order, topmost first.
    std::vector<::Window> stacking_order() const {
        auto order = items(root(), "_NET_CLIENT_LIST_STACKING");
        return std::vector<::Window>(order.rbegin(), order.rend());
    }
    // Whether `upper` stands above `lower` in it (both listed).
    bool stands_above(::Window upper, ::Window lower) const {
        const auto order = stacking_order();
        const auto u = std::find(order.begin(), order.end(), upper);
        const auto l = std::find(order.begin(), order.end(), lower);
        return u != order.end() && l != order.end() && u < l;
    }
    bool listed(::Window window) const {
        const auto order = stacking_order();
        return std::find(order.begin(), order.end(), window) != order.end();
    }
    bool kept_above(::Window window) const {
        const auto states = items(window, "_NET_WM_STATE");
        return std::find(states.begin(), states.end(), atom("_NET_WM_STATE_ABOVE")) != states.end();
    }
    // Takes the above state from a window as a pager does for the user.
    void take_above_state(::Window window) const {
        XEvent remove{};
        remove.xclient.type = ClientMessage;
        remove.xclient.window = window;
        remove.xclient.message_type = atom("_NET_WM_STATE");
        remove.xclient.format = 32;
        remove.xclient.data.l[0] = 0;  // remove
        remove.xclient.data.l[1] = static_cast<long>(atom("_NET_WM_STATE_ABOVE"));
        remove.xclient.data.l[3] = 2;  // from a pager
        XSendEvent(display_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &remove);
        XFlush(display_);
    }

    // How often `property` was written on the windows this client watches
    // (XSelectInput with PropertyChangeMask) since the last call; every other
    // event is let go.
    int writes_of(Atom property) const {
        XSync(display_, False);
        int writes = 0;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == PropertyNotify && event.xproperty.atom == property) ++writes;
        }
        return writes;
    }

    // A top-level window of this client, not yet mapped.
    ::Window create_window(int x, int y, unsigned width, unsigned height) const {
        const ::Window w = XCreateSimpleWindow(display_, root(), x, y, width, height, 0, 0, 0x808080);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = static_cast<int>(width);
        hints.height = static_cast<int>(height);
        XSetWMNormalHints(display_, w, &hints);
        return w;
    }
    void set_cardinal(::Window window, const char* name, unsigned long value) const {
        XChangeProperty(display_, window, atom(name), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }
    void set_atoms(::Window window, const char* name, const std::vector<Atom>& values) const {
        XChangeProperty(display_, window, atom(name), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
    }
    void set_text(::Window window, const char* name, const char* type, const std::string& bytes) const {
        XChangeProperty(display_, window, atom(name), atom(type), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    void map(::Window window) const {
        XMapWindow(display_, window);
        XFlush(display_);
    }
    void destroy(::Window window) const {
        XDestroyWindow(display_, window);
        XFlush(display_);
    }

private:
    Display* display_;
};

}  // namespace lrpm::platform::gtk::test
