#include "platform/linux/linux_desktop.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/text.hpp"
#include "core/thread_name.hpp"

// Xlib last: it defines macros (Status, Bool, None) that clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>
#undef Status

extern char** environ;

namespace lrpm::platform::gtk {
namespace {

std::string read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool good = len != 0 && i + len <= bytes.size();
        uint32_t cp = 0;
        if (good && len > 1) {
            cp = c & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) {
                unsigned char n = static_cast<unsigned char>(bytes[i + k]);
                if ((n & 0xC0) != 0x80) {
                    good = false;
                    break;
                }
                cp = (cp << 6) | (n & 0x3F);
            }
            if (good) {
                static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
                if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) good = false;
            }
        }
        if (!good) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string dotted(uint32_t network_order) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = network_order;
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

// Errors of requests on our private connection (a window that vanished
// between listing and reading) are expected; everything else goes on to the
// toolkit's handler.
std::atomic<Display*> private_display{nullptr};
XErrorHandler previous_error_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
    if (display == private_display.load()) return 0;
    return previous_error_handler ? previous_error_handler(display, error) : 0;
}

// A reply of the X server, freed with it; empty when the request failed
// (the window went away meanwhile).
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Properties are read whole up to this many 32-bit units, as Xlib asks.
constexpr uint32_t kPropertyLongs = 1u << 20;

std::string_view bytes_of(const xcb_get_property_reply_t* reply) {
    return {static_cast<const char*>(xcb_get_property_value(reply)),
            static_cast<size_t>(xcb_get_property_value_length(reply))};
}

// The 32-bit items of a property (ids, atoms, cardinals); empty when it is
// missing or of another format.
std::vector<uint32_t> items32(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != 32) return {};
    const auto* items = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    return std::vector<uint32_t>(items, items + reply->value_len);
}

}  // namespace

class X11Connection {
public:
    explicit X11Connection(Display* display) : display_(display), xcb_(XGetXCBConnection(display)) {
        root_ = DefaultRootWindow(display_);
        const char* names[] = {"_NET_CLIENT_LIST_STACKING",
                               "_NET_CLIENT_LIST",
                               "_NET_ACTIVE_WINDOW",
                               "_NET_WM_PID",
                               "_NET_WM_NAME",
                               "UTF8_STRING",
                               "_NET_WM_STATE",
                               "_NET_WM_STATE_HIDDEN",
                               "WM_STATE"};
        Atom atoms[9] = {};
        XInternAtoms(display_, const_cast<char**>(names), 9, False, atoms);
        client_list_stacking_ = atoms[0];
        client_list_atom_ = atoms[1];
        active_window_ = atoms[2];
        wm_pid_ = atoms[3];
        net_wm_name_ = atoms[4];
        utf8_string_ = atoms[5];
        wm_state_net_ = atoms[6];
        state_hidden_ = atoms[7];
        wm_state_ = atoms[8];
        // Before the first read: a write after it is then told.
        XSelectInput(display_, root_, PropertyChangeMask);
    }
    ~X11Connection() {
        if (private_display.load() == display_) private_display.store(nullptr);
        XCloseDisplay(display_);
    }
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    // The raw bytes of a property with its type and item format.
    struct Property {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        std::string bytes;
    };

    std::optional<Property> property(::Window window, Atom name, Atom type = AnyPropertyType) {
        Atom actual_type = None;
        int actual_format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        int rc = XGetWindowProperty(display_, window, name, 0, 1L << 20, False, type, &actual_type, &actual_format,
                                    &items, &after, &data);
        if (rc != Success || actual_type == None) {
            if (data) XFree(data);
            return std::nullopt;
        }
        Property p;
        p.type = actual_type;
        p.format = actual_format;
        p.items = items;
        // Xlib hands 32-bit items as longs.
        size_t unit = actual_format == 32 ? sizeof(long) : actual_format == 16 ? sizeof(short) : 1;
        if (data) p.bytes.assign(reinterpret_cast<const char*>(data), items * unit);
        if (data) XFree(data);
        return p;
    }

    std::vector<unsigned long> cardinals(::Window window, Atom name) {
        std::vector<unsigned long> out;
        auto p = property(window, name);
        if (!p || p->format != 32) return out;
        out.resize(p->items);
        std::memcpy(out.data(), p->bytes.data(), p->items * sizeof(long));
        return out;
    }

    // The window manager's windows, topmost first (its stacking order, else
    // its plain list).
    std::vector<::Window> client_windows() {
        follow_lists();
        const auto& ids = stacking_ ? *stacking_ : client_list_;
        // Bottom-to-top in the properties; topmost first here.
        return std::vector<::Window>(ids.rbegin(), ids.rend());
    }

    // The window manager's stacking order, topmost first; none when it
    // keeps none.
    std::optional<std::vector<NativeWindowId>> stacking_order() {
        follow_lists();
        if (!stacking_) return std::nullopt;
        return std::vector<NativeWindowId>(stacking_->rbegin(), stacking_->rend());
    }

    // What the first look at a window gives: its title and its process.
    struct Glance {
        ::Window id = None;
        std::optional<std::string> title;
        uint32_t process_id = 0;
    };

    // The titles and processes of these windows. A followed window is read
    // only when it is new or an event said its name or owner was written;
    // the others are asked all at once: every request is written before the
    // first answer is awaited, so a look costs one round trip to the X server
    // however many windows it reads, and none when it reads none.
    std::vector<Glance> glance(const std::vector<::Window>& windows) {
        struct Asked {
            size_t index;
            xcb_get_property_cookie_t name, legacy_name, pid;
        };
        std::vector<Glance> out(windows.size());
        std::vector<Asked> asked;
        for (size_t i = 0; i < windows.size(); ++i) {
            out[i].id = windows[i];
            if (const auto f = followed_.find(windows[i]); f != followed_.end() && f->second.read) {
                out[i].title = f->second.title;
                out[i].process_id = f->second.process_id;
                continue;
            }
            const auto id = static_cast<xcb_window_t>(windows[i]);
            asked.push_back(
                {i, xcb_get_property(xcb_, 0, id, net_wm_name_, utf8_string_, 0, kPropertyLongs),
                 xcb_get_property(xcb_, 0, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kPropertyLongs),
                 xcb_get_property(xcb_, 0, id, wm_pid_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1)});
        }
        for (const Asked& a : asked) {
            Glance& g = out[a.index];
            const Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(xcb_, a.name, nullptr));
            const Reply<xcb_get_property_reply_t> legacy(xcb_get_property_reply(xcb_, a.legacy_name, nullptr));
            const Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(xcb_, a.pid, nullptr));
            if (name && name->type == utf8_string_ && name->format == 8) g.title = valid_utf8(bytes_of(name.get()));
            else if (legacy) g.title = legacy_title(legacy.get());
            const auto pids = items32(pid.get());
            if (!pids.empty()) g.process_id = pids[0];
            if (const auto f = followed_.find(g.id); f != followed_.end())
                f->second = Followed{g.title, g.process_id, true};
        }
        return out;
    }

    // The state, mapping and client area of each glanced window, asked all
    // at once in the same way.
    std::vector<TopLevelWindow> describe(std::vector<Glance> windows) {
        struct Asked {
            xcb_get_property_cookie_t net_state, icccm_state;
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_geometry_cookie_t geometry;
            xcb_translate_coordinates_cookie_t origin;
        };
        std::vector<Asked> asked;
        asked.reserve(windows.size());
        for (const Glance& g : windows) {
            const auto id = static_cast<xcb_window_t>(g.id);
            asked.push_back({xcb_get_property(xcb_, 0, id, wm_state_net_, XCB_GET_PROPERTY_TYPE_ANY, 0, kPropertyLongs),
                             xcb_get_property(xcb_, 0, id, wm_state_, XCB_GET_PROPERTY_TYPE_ANY, 0, kPropertyLongs),
                             xcb_get_window_attributes(xcb_, id), xcb_get_geometry(xcb_, id),
                             xcb_translate_coordinates(xcb_, id, static_cast<xcb_window_t>(root_), 0, 0)});
        }
        std::vector<TopLevelWindow> out;
        out.reserve(windows.size());
        for (size_t i = 0; i < windows.size(); ++i) {
            const Reply<xcb_get_property_reply_t> net_state(xcb_get_property_reply(xcb_, asked[i].net_state, nullptr));
            const Reply<xcb_get_property_reply_t> icccm_state(
                xcb_get_property_reply(xcb_, asked[i].icccm_state, nullptr));
            const Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(xcb_, asked[i].attributes, nullptr));
            const Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(xcb_, asked[i].geometry, nullptr));
            const Reply<xcb_translate_coordinates_reply_t> origin(
                xcb_translate_coordinates_reply(xcb_, asked[i].origin, nullptr));
            TopLevelWindow w;
            w.id = windows[i].id;
            w.process_id = windows[i].process_id;
            w.title = std::move(windows[i].title);
            const auto states = items32(net_state.get());
            const auto icccm = items32(icccm_state.get());
            w.minimized = std::find(states.begin(), states.end(), state_hidden_) != states.end() ||
                          (!icccm.empty() && icccm[0] == IconicState);
            if (attributes && geometry) {
                w.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE || w.minimized;
                if (origin && origin->same_screen)
                    w.client_rect = ScreenRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
            }
            out.push_back(std::move(w));
        }
        return out;
    }

    // The title a window without a UTF-8 _NET_WM_NAME gives in WM_NAME:
    // Latin-1, or text in another encoding that Xlib converts.
    std::optional<std::string> legacy_title(const xcb_get_property_reply_t* reply) {
        if (reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
        const std::string_view bytes = bytes_of(reply);
        if (reply->type == XCB_ATOM_STRING) return latin1_to_utf8(bytes);
        std::string value(bytes);
        XTextProperty text{};
        text.value = reinterpret_cast<unsigned char*>(value.data());
        text.encoding = reply->type;
        text.format = 8;
        text.nitems = value.size();
        std::optional<std::string> out;
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(display_, &text, &list, &count) >= Success && count > 0 && list) {
            out = valid_utf8(list[0]);
        }
        if (list) XFreeStringList(list);
        return out;
    }

    std::optional<ForegroundWindow> active() {
        take_events();
        if (!active_) {
            const auto active = cardinals(root_, active_window_);
            active_ = active.empty() ? ::Window{None} : ::Window{active[0]};
        }
        if (*active_ == None) return std::nullopt;
        ForegroundWindow out;
        out.id = *active_;
        out.process_id = glance({*active_}).front().process_id;
        return out;
    }

    std::optional<std::pair<PhysicalPosition, unsigned>> pointer() {
        ::Window root_return = None, child = None;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_, root_, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
            return std::nullopt;
        }
        return std::make_pair(PhysicalPosition{root_x, root_y}, mask);
    }

private:
    // What a followed window's name and owner were when last read.
    struct Followed {
        std::optional<std::string> title;
        uint32_t process_id = 0;
        bool read = false;  // false: to be read at the next look
    };

    // Reads the window manager's lists again when an event said they were
    // written (or they were never read), and follows the windows they name:
    // the X server tells this connection of every write to their properties
    // from then on, so what a window said of its name and owner holds until
    // an event says otherwise.
    void follow_lists() {
        take_events();
        if (lists_read_) return;
        lists_read_ = true;
        stacking_.reset();
        client_list_.clear();
        if (auto p = property(root_, client_list_stacking_); p && p->format == 32) {
            stacking_.emplace(p->items);
            std::memcpy(stacking_->data(), p->bytes.data(), p->items * sizeof(long));
        } else {
            client_list_ = cardinals(root_, client_list_atom_);
        }
        std::unordered_map<::Window, Followed> followed;
        for (const unsigned long id : stacking_ ? *stacking_ : client_list_) {
            if (const auto known = followed_.find(id); known != followed_.end()) {
                followed.insert(*known);
                continue;
            }
            // Before the window is first read, as the root window was.
            XSelectInput(display_, id, PropertyChangeMask);
            followed.emplace(id, Followed{});
        }
        followed_ = std::move(followed);
    }

    // Takes in what the X server told since the last call, without waiting.
    void take_events() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != PropertyNotify) continue;
            const XPropertyEvent& written = event.xproperty;
            if (written.window == root_) {
                if (written.atom == client_list_stacking_ || written.atom == client_list_atom_) lists_read_ = false;
                if (written.atom == active_window_) active_.reset();
            } else if (written.atom == net_wm_name_ || written.atom == XA_WM_NAME || written.atom == wm_pid_) {
                if (const auto f = followed_.find(written.window); f != followed_.end()) f->second.read = false;
            }
        }
    }

    Display* display_;
    // The same connection, for requests whose answers are awaited together.
    xcb_connection_t* xcb_;
    ::Window root_ = None;
    // The window manager's lists as last read, bottom-to-top (the plain list
    // only where it keeps no stacking order), and the windows they name.
    bool lists_read_ = false;
    std::optional<std::vector<unsigned long>> stacking_;
    std::vector<unsigned long> client_list_;
    std::unordered_map<::Window, Followed> followed_;
    // The active window as last read (None: no window is); none: to be read.
    std::optional<::Window> active_;
    Atom client_list_stacking_ = None, client_list_atom_ = None, active_window_ = None, wm_pid_ = None,
         net_wm_name_ = None, utf8_string_ = None, wm_state_net_ = None, state_hidden_ = None, wm_state_ = None;
};

std::vector<RouteEntry> parse_proc_net_route(std::string_view text) {
    std::vector<RouteEntry> routes;
    std::istringstream lines{std::string(text)};
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string iface, destination, gateway;
        if (!(fields >> iface >> destination >> gateway)) continue;
        auto hex = [](const std::string& s) -> std::optional<uint32_t> {
            uint32_t value = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
            if (ec != std::errc() || end != s.data() + s.size() || s.size() > 8) return std::nullopt;
            return value;
        };
        auto dest = hex(destination);
        auto gw = hex(gateway);
        if (!dest || !gw) continue;
        // The kernel prints the addresses as host-order hex of the network-order value.
        RouteEntry entry;
        entry.interface_name = iface;
        entry.destination = dotted(*dest);
        entry.gateway = dotted(*gw);
        routes.push_back(std::move(entry));
    }
    return routes;
}

std::string executable_name_from_cmdline(std::string_view cmdline) {
    std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
    auto cut = argv0.find_last_of("/\\");
    if (cut != std::string_view::npos) argv0 = argv0.substr(cut + 1);
    return std::string(argv0);
}

core::Result<std::vector<ProcessInfo>> list_processes(const std::filesystem::path& proc_root) {
    return ProcessTable(proc_root).scan();
}

namespace {

// A process's name as the running check compares it: the last component of
// argv[0]; for kernel threads and zombies, which have no command line, their
// short name. Empty when the process vanished meanwhile.
std::string read_process_name(const std::filesystem::path& folder) {
    std::string exe = executable_name_from_cmdline(read_small_file(folder / "cmdline"));
    if (exe.empty()) {
        exe = read_small_file(folder / "comm");
        while (!exe.empty() && (exe.back() == '\n' || exe.back() == '\r')) exe.pop_back();
    }
    return exe.empty() ? exe : valid_utf8(exe);
}

// A pid written out whole in decimal (a /proc entry's name, a field).
std::optional<uint32_t> parse_pid(std::string_view text) {
    uint32_t pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
    return pid;
}

// Whether the folder of `pid` is a process's and not one of its threads':
// the kernel finds a thread under its own id too, though it lists only
// processes.
bool leads_its_process(const std::filesystem::path& folder, uint32_t pid) {
    const std::string status = read_small_file(folder / "status");
    constexpr std::string_view kField = "\nTgid:";
    const auto at = status.find(kField);
    if (at == std::string::npos) return false;
    const auto value = std::string_view(status).substr(at + kField.size());
    return parse_pid(core::trim_unicode_whitespace(value.substr(0, value.find('\n')))) == pid;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

ProcessTable::ProcessTable(std::filesystem::path proc_root) : root_(std::move(proc_root)) {}

std::optional<ProcessTable::Marks> ProcessTable::marks() const {
    struct stat folder {};
    if (::stat(root_.c_str(), &folder) != 0) return std::nullopt;
    const std::string text = read_small_file(root_ / "loadavg");
    const std::string_view fields = core::trim_unicode_whitespace(text);
    const auto blank = fields.rfind(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const auto last_pid = parse_pid(fields.substr(blank + 1));
    if (!last_pid) return std::nullopt;
    return Marks{static_cast<uint64_t>(folder.st_nlink), *last_pid};
}

bool ProcessTable::follow_without_listing(const Marks& now_marks, core::MonoTime now) {
    if (!marks_ || now_marks.last_pid < marks_->last_pid || now_marks.last_pid - marks_->last_pid > most_started)
        return false;
    std::vector<uint32_t> started;
    for (uint64_t pid = uint64_t{marks_->last_pid} + 1; pid <= now_marks.last_pid; ++pid) {
        const auto id = static_cast<uint32_t>(pid);
        if (leads_its_process(root_ / std::to_string(id), id)) started.push_back(id);
    }
    // Fewer processes than the known ones and those started: some ended.
    if (now_marks.processes != marks_->processes + started.size()) return false;
    for (ProcessInfo& listed : listed_) {
        Known& known = known_.at(listed.pid);
        if (now - known.first_seen >= settle_time) continue;
        ++names_read_;
        std::string name = read_process_name(root_ / std::to_string(listed.pid));
        if (name.empty()) return false;  // it ended meanwhile
        listed.executable_name = known.name = std::move(name);
    }
    for (const uint32_t pid : started) {
        // Listed already: it started while the last listing was made.
        if (known_.contains(pid)) continue;
        const auto folder = root_ / std::to_string(pid);
        struct stat entry {};
        if (::stat(folder.c_str(), &entry) != 0) return false;
        ++names_read_;
        std::string name = read_process_name(folder);
        if (name.empty()) return false;
        listed_.push_back(ProcessInfo{pid, name});
        known_.insert_or_assign(pid, Known{static_cast<uint64_t>(entry.st_ino), std::move(name), now});
    }
    marks_ = now_marks;
    return true;
}

uint64_t ProcessTable::names_read() const {
    std::lock_guard lock(mutex_);
    return names_read_;
}

core::Result<std::vector<ProcessInfo>> ProcessTable::scan() {
    std::lock_guard lock(mutex_);
    // readdir gives each entry's inode, which a directory_iterator keeps to itself.
    const core::MonoTime now = core::clock().monotonic_now();
    if (listed_at_ && now >= *listed_at_ && now - *listed_at_ < share_time) return listed_;
    const auto now_marks = marks();
    if (listed_at_ && now_marks && follow_without_listing(*now_marks, now)) {
        listed_at_ = now;
        return listed_;
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(root_.c_str()));
    if (!dir) return core::fail(std::strerror(errno));
    std::unordered_map<uint32_t, Known> seen;
    seen.reserve(known_.size() + 16);
    std::vector<ProcessInfo> out;
    out.reserve(known_.size() + 16);
    while (const dirent* entry = readdir(dir.get())) {
        const auto pid = parse_pid(entry->d_name);
        if (!pid) continue;
        auto known = known_.find(*pid);
        const bool same_process = known != known_.end() && known->second.entry == entry->d_ino;
        if (same_process && now - known->second.first_seen >= settle_time) {
            out.push_back(ProcessInfo{*pid, known->second.name});
            seen.emplace(*pid, std::move(known->second));
            continue;
        }
        ++names_read_;
        std::string name = read_process_name(root_ / entry->d_name);
        if (name.empty()) continue;
        out.push_back(ProcessInfo{*pid, name});
        seen.emplace(*pid, Known{entry->d_ino, std::move(name), same_process ? known->second.first_seen : now});
    }
    known_ = std::move(seen);
    listed_ = out;
    listed_at_ = now;
    marks_ = now_marks;
    return out;
}

LinuxDesktop::LinuxDesktop() = default;
LinuxDesktop::~LinuxDesktop() = default;

X11Connection* LinuxDesktop::connection() const {
    if (!x_) {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return nullptr;
        static std::once_flag handler_once;
        std::call_once(handler_once, [] { previous_error_handler = XSetErrorHandler(on_x_error); });
        private_display.store(display);
        x_ = std::make_unique<X11Connection>(display);
    }
    return x_.get();
}

std::vector<TopLevelWindow> LinuxDesktop::top_level_windows() const {
    std::lock_guard lock(x_lock_);
    auto* x = connection();
    if (!x) return {};
    return x->describe(x->glance(x->client_windows()));
}

std::vector<TopLevelWindow> LinuxDesktop::top_level_windows_titled(
    const std::function<bool(std::string_view title, uint32_t process_id)>& wanted) const {
    std::lock_guard lock(x_lock_);
    auto* x = connection();
    if (!x) return {};
    auto glances = x->glance(x->client_windows());
    std::erase_if(glances, [&](const X11Connection::Glance& g) { return !g.title || !wanted(*g.title, g.process_id); });
    return x->describe(std::move(glances));
}

std::optional<std::vector<NativeWindowId>> LinuxDesktop::stacking_order() const {
    std::lock_guard lock(x_lock_);
    auto* x = connection();
    if (!x) return std::nullopt;
    return x->stacking_order();
}

std::optional<ForegroundWindow> LinuxDesktop::foreground_window() const {
    std::lock_guard lock(x_lock_);
    auto* x = connection();
    if (!x) return std::nullopt;
    return x->active();
}

uint32_t LinuxDesktop::current_process_id() const { return static_cast<uint32_t>(::getpid()); }

core::Result<std::vector<ProcessInfo>> LinuxDesktop::processes() const { return process_table_.scan(); }

core::Result<uint32_t> LinuxDesktop::spawn(const SpawnRequest& request) {
    if (request.program.empty()) return core::fail(std::strerror(ENOENT));
    std::vector<std::string> owned;
    owned.push_back(request.program);
    for (const auto& a : request.args) owned.push_back(a);
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string dir;
    if (request.working_dir) {
        dir = request.working_dir->string();
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    }
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    // A new session: the program outlives us and no terminal signal of ours reaches it.
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = request.program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, request.program.c_str(), &actions, &attrs, argv.data(), environ)
                 : posix_spawn(&pid, request.program.c_str(), &actions, &attrs, argv.data(), environ);
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return core::fail(std::strerror(rc));
    // Nobody waits for the program; a detached reaper keeps it from lingering as a zombie.
    try {
        std::thread([pid] {
            core::name_this_thread("child-reaper");
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
    } catch (const std::system_error&) {
        // Without a reaper the finished child stays a zombie until we exit; harmless.
    }
    return static_cast<uint32_t>(pid);
}

core::Status LinuxDesktop::open_with_default_handler(std::string_view target) {
    // xdg-open would read a leading '-' as an option of its own.
    if (!target.empty() && target.front() == '-') return core::fail("refusing to open a target that begins with '-'");
    SpawnRequest request;
    request.program = "xdg-open";
    request.args.emplace_back(target);
    auto pid = spawn(request);
    if (!pid) return core::fail(pid.error());
    return {};
}

std::optional<std::string> LinuxDesktop::env(std::string_view name) const {
    std::lock_guard lock(env_lock_);
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

core::Status LinuxDesktop::set_env(std::string_view name, std::string_view value) {
    std::string key(name);
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string_view::npos) {
        return core::fail(std::strerror(EINVAL));
    }
    std::lock_guard lock(env_lock_);
    if (::setenv(key.c_str(), std::string(value).c_str(), 1) != 0) return core::fail(std::strerror(errno));
    return {};
}

std::optional<std::filesystem::path> LinuxDesktop::executable_path() const {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

core::Result<PhysicalPosition> LinuxDesktop::cursor_position() const {
    std::lock_guard lock(x_lock_);
    auto* x = connection();
    if (!x) return core::fail("cannot open the X display");
    auto p = x->pointer();
    if (!p) return core::fail("the pointer is on another screen");
    return p->first;
}

bool LinuxDesktop::left_button_down() const {
    std::lock_guard lock(x_lock_);
    auto* x = connection();
    if (!x) return false;
    auto p = x->pointer();
    return p && (p->second & Button1Mask) != 0;
}

core::Result<std::vector<RouteEntry>> LinuxDesktop::ipv4_routes() const {
    std::ifstream in("/proc/net/route");
    if (!in) return core::fail(std::strerror(errno ? errno : ENOENT));
    std::ostringstream text;
    text << in.rdbuf();
    auto routes = parse_proc_net_route(text.str());

    std::map<std::string, std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (auto* a = list; a; a = a->ifa_next) {
            if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name && !addresses.count(a->ifa_name)) {
                addresses[a->ifa_name] = dotted(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
            }
        }
        freeifaddrs(list);
    }
    for (auto& r : routes) {
        if (auto it = addresses.find(r.interface_name); it != addresses.end()) r.interface_address = it->second;
    }
    return routes;
}

}  // namespace lrpm::platform::gtk
