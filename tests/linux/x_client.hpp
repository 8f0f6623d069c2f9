#pragma once
// An X connection of the test's own, standing for another program on the
// desktop: its windows, and what the window manager says of every window's
// stacking and state.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "x_session.hpp"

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

    // How often `property` was written on the windows this client watches
    // (PropertyChangeMask) until the window manager answers a question asked
    // now: the frame extents of a window of this client's that it does not
    // manage, a question of no consequence. Whatever it was asked before the
    // question reached the server it had done by then. -1 without an answer.
    int writes_until_window_manager_answers(Atom property) {
        if (probe_ == kXNone) {
            probe_ = XCreateSimpleWindow(display_, root(), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput(display_, probe_, PropertyChangeMask);
        }
        XEvent ask{};
        ask.xclient.type = ClientMessage;
        ask.xclient.window = probe_;
        ask.xclient.message_type = atom("_NET_REQUEST_FRAME_EXTENTS");
        ask.xclient.format = 32;
        XSendEvent(display_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
        XFlush(display_);
        const Atom answer = atom("_NET_FRAME_EXTENTS");
        int writes = 0;
        bool answered = false;
        lrpm::testing::eventually([&] {
            while (!answered && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != PropertyNotify) continue;
                if (event.xproperty.window == probe_) answered = event.xproperty.atom == answer;
                else if (event.xproperty.atom == property) ++writes;
            }
            return answered;
        });
        return answered ? writes : -1;
    }
    // Whether the window manager answers a question asked now: once it has,
    // it has done what it was asked before.
    bool window_manager_answers() { return writes_until_window_manager_answers(kXNone) >= 0; }

    // From now on this client hears the requests clients send the window
    // manager (as a pager does); see move_requested.
    void hear_window_manager_requests() const {
        XSelectInput(display_, root(), SubstructureNotifyMask);
        XSync(display_, False);
    }
    // Waits until a client asks the window manager to move `window` with the
    // pointer (_NET_WM_MOVERESIZE); answers where the pointer was then, the
    // point the move counts from. Every other event is let go.
    std::optional<std::pair<long, long>> move_requested(::Window window) const {
        const Atom move = atom("_NET_WM_MOVERESIZE");
        std::optional<std::pair<long, long>> from;
        lrpm::testing::eventually([&] {
            while (!from && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == ClientMessage && event.xclient.message_type == move && event.xclient.window == window)
                    from = std::pair{event.xclient.data.l[0], event.xclient.data.l[1]};
            }
            return from.has_value();
        });
        return from;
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
    ::Window probe_ = kXNone;
};

}  // namespace lrpm::platform::gtk::test
