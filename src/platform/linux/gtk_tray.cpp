// The tray icon. Desktops with an indicator host (KDE, GNOME's indicator
// extensions, Xfce's panel plugin) find it as a StatusNotifierItem on the
// session bus, with its menu as a dbusmenu object beside it; while no
// StatusNotifierWatcher runs, an old-style (XEmbed) status icon stands in.
// Both show the program's own picture, report a left click to the icon's
// handler and open the menu on a right click.
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

#include "platform/linux/gtk_shell.hpp"

namespace lrpm::platform::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";

// GDBus checks incoming calls against this description before they reach item_call or
// item_property, so the argument and property types declared here are what those two can rely on.
// A property added here with a type other than "s" also needs its own branch in item_property,
// whose last line answers with a string.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Parses the description once, on first use, and keeps it for the life of the process, because the
// returned interface is a pointer into that node and not a reference of its own. Null if the XML
// does not parse.
GDBusInterfaceInfo* item_interface() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    return node ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

// Shared by all trays in the process and not reset by remove_all(), so a bus name built from it
// does not recur within the process. The first icon gets 1.
std::atomic<int> icon_counter{0};

}  // namespace

// Everything one icon owns, released together by close(). The lasting strong reference is the one
// in StatusTray's list; bus, signal and menu callbacks keep weak ones, so the icon's widgets and
// registrations don't keep it alive in a cycle.
struct StatusTray::Icon {
    TrayIconOptions options;
    std::string bus_name;   // org.kde.StatusNotifierItem-<pid>-<n>
    std::string item_path;  // where the item's object is
    std::string menu_path;  // and its dbusmenu object
    GdkPixbuf* picture = nullptr;
    // A full reference, not a floating one, so it can be handed out again for each read of
    // IconPixmap.
    GVariant* pixmap = nullptr;  // the picture as the item's a(iiay)
    GtkWidget* menu = nullptr;   // for the stand-in and ContextMenu
    DbusmenuMenuitem* menu_root = nullptr;
    DbusmenuServer* menu_server = nullptr;
    GtkStatusIcon* fallback = nullptr;
    // Covers both asynchronous calls, the one for the session bus and the one to the watcher. A
    // cancelled call still runs its callback, which is where its weak reference gets freed.
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    // GDBus ids, where 0 means there is nothing to undo; close() tests each one before giving it
    // back.
    guint registration = 0, owner = 0, watch = 0;
    // Set first thing in close(). A callback may still hold a strong reference at that moment, so
    // an icon can be closed and yet not destroyed; held() and choose() therefore test this as well
    // as the weak pointer.
    bool closed = false;

    ~Icon() { close(); }
    void close();
};

namespace {

using TrayIcon = StatusTray::Icon;

// Bus and toolkit callbacks hold the icon weakly: an answer that arrives
// after the icon is gone finds nothing.
using IconRef = std::weak_ptr<TrayIcon>;
// Makes a heap copy of the weak reference to travel as callback data. Each one needs exactly one
// release(): one-shot answers (on_bus, on_registered) call it themselves, while signals, the
// object, the name and the watch pass it as their destroy notification.
gpointer hold(const std::shared_ptr<TrayIcon>& icon) { return new IconRef(icon); }
void release(gpointer data) { delete static_cast<IconRef*>(data); }
// Gives a strong reference for the length of a callback, so a handler that removes the icon midway
// doesn't destroy it under the code still using it. Null once the icon is closed or gone.
std::shared_ptr<TrayIcon> held(gpointer data) {
    auto icon = static_cast<IconRef*>(data)->lock();
    return icon && !icon->closed ? icon : nullptr;
}

void report_click(TrayIcon& icon, MouseButton button, PhysicalPosition at = {}) {
    if (!icon.options.on_event) return;
    TrayEvent event;
    event.kind = TrayEvent::Kind::Click;
    event.button = button;
    event.state = MouseButtonState::Up;
    event.position = at;
    icon.options.on_event(event);
}

// On a click of the stand-in, whose button press is the toolkit's current event.
void popup_menu(TrayIcon& icon) {
    // The null event makes GTK use the current one. The menu is null after close(), which matters
    // when the click handler that ran just before removed the icon.
    if (icon.menu) gtk_menu_popup_at_pointer(GTK_MENU(icon.menu), nullptr);
}

// Where a host asks for it, on the screen. The toolkit needs a press to take
// the pointer with; a host's call carries none, so one stands in.
void popup_menu_at(TrayIcon& icon, PhysicalPosition at) {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Also covers an icon closed by its own click handler just before, since close() clears the
    // menu.
    if (!icon.menu || !pointer) return;
    GdkWindow* root = gdk_get_default_root_window();
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free() drops a reference to the event's window, so the event gets one of its own
    // here; without it the root window would lose a reference at each popup.
    press->button.window = GDK_WINDOW(g_object_ref(root));
    press->button.time = GDK_CURRENT_TIME;
    press->button.button = GDK_BUTTON_SECONDARY;
    press->button.x = press->button.x_root = at.x;
    press->button.y = press->button.y_root = at.y;
    // GTK takes the device to grab for the menu from the triggering event, and a new event has
    // none.
    gdk_event_set_device(press, pointer);
    // The rectangle is relative to the root window, so screen coordinates go in unchanged. With
    // both anchors at the north-west, a call at (1800, 20) puts the menu's top left corner at
    // (1800, 20), unless GTK has to move it to fit the screen.
    const GdkRectangle spot{at.x, at.y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(icon.menu), root, &spot, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, press);
    gdk_event_free(press);
}

// ------------------------------------------------ the XEmbed stand-in

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void on_fallback_activate(GtkStatusIcon*, gpointer data) {
    auto icon = held(data);
    if (!icon) return;
    report_click(*icon, MouseButton::Left);
    if (icon->options.menu_on_left_click) popup_menu(*icon);
}

void on_fallback_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    if (auto icon = held(data)) popup_menu(*icon);
}

// Creates the status icon the first time it has to be shown and from then on only toggles it, so a
// watcher that comes and goes reuses the same one. Hiding it before it was ever shown does
// nothing.
void show_fallback(const std::shared_ptr<TrayIcon>& icon, bool shown) {
    if (shown && !icon->fallback) {
        icon->fallback = gtk_status_icon_new_from_pixbuf(icon->picture);
        gtk_status_icon_set_tooltip_text(icon->fallback, icon->options.tooltip.c_str());
        gtk_status_icon_set_title(icon->fallback, icon->options.tooltip.c_str());
        // The lambda adapts release() to the two-argument form GClosure notifications have. The
        // weak reference lives as long as the signal connection.
        g_signal_connect_data(
            icon->fallback, "activate", G_CALLBACK(on_fallback_activate), hold(icon),
            [](gpointer data, GClosure*) { release(data); }, static_cast<GConnectFlags>(0));
        g_signal_connect_data(
            icon->fallback, "popup-menu", G_CALLBACK(on_fallback_popup), hold(icon),
            [](gpointer data, GClosure*) { release(data); }, static_cast<GConnectFlags>(0));
    }
    if (icon->fallback) gtk_status_icon_set_visible(icon->fallback, shown);
}

void drop_fallback(TrayIcon& icon) {
    if (!icon.fallback) return;
    // Hidden first, so that it leaves the panel even if something else still holds a reference to
    // the object.
    gtk_status_icon_set_visible(icon.fallback, FALSE);
    g_object_unref(icon.fallback);
    icon.fallback = nullptr;
}
G_GNUC_END_IGNORE_DEPRECATIONS

// ------------------------------------------------ the StatusNotifierItem

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The picture as ARGB32 in network byte order, as items carry it.
GVariant* pixmap_of(GdkPixbuf* picture) {
    const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
    const bool alpha = gdk_pixbuf_get_has_alpha(picture);
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    std::string argb;
    argb.reserve(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        // Rows are addressed by stride because they can be padded: an RGB picture 3 pixels wide
        // has 9 bytes of data per row but may have a stride of 12, so row 1 starts at byte 12, not
        // 9.
        const guchar* row = pixels + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guchar* p = row + static_cast<size_t>(x) * channels;
            // Written byte by byte, so the result is the same whatever the machine's byte order.
            // An RGB pixel 10 20 30 (hex) without alpha becomes FF 10 20 30.
            argb += static_cast<char>(alpha ? p[3] : 0xFF);
            argb += static_cast<char>(p[0]);
            argb += static_cast<char>(p[1]);
            argb += static_cast<char>(p[2]);
        }
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", width, height, bytes);
    // The inner values are floating and get consumed by their containers. Only the finished array
    // is sunk, which gives the caller a reference to drop with g_variant_unref().
    return g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1));
}

// Answers property reads with the icon's current state. GDBus consumes what is returned, whether
// floating or a full reference; null must come with the error set.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                        gpointer data) {
    auto icon = held(data);
    if (!icon) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "the tray icon is gone");
        return nullptr;
    }
    const std::string_view property = name;
    const char* title = icon->options.tooltip.c_str();
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(icon->options.id.c_str());
    if (property == "Title") return g_variant_new_string(title);
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    // The extra reference is the one GDBus consumes; without it the first read would use up the
    // icon's own.
    if (property == "IconPixmap") return g_variant_ref(icon->pixmap);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return empty_pixmaps();
    if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), title, "");
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(icon->menu_path.c_str());
    // The icon names: the picture goes as pixels only.
    return g_variant_new_string("");
}

void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* args,
               GDBusMethodInvocation* invocation, gpointer data) {
    const std::string_view method = name;
    PhysicalPosition at;
    // Scroll's arguments are (is), not (ii), so reading them as a position would be a type
    // mismatch. The other three methods share the (ii) form.
    if (method != "Scroll") g_variant_get(args, "(ii)", &at.x, &at.y);
    // Answered before anything else, so the caller gets its reply even when the icon is gone and
    // doesn't wait for the click handler. This also consumes the invocation, which must not be
    // touched afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto icon = held(data);
    if (!icon) return;
    // A host calls Activate for a left click, SecondaryActivate for a
    // middle click and ContextMenu when it leaves the menu to the item.
    if (method == "Activate") {
        report_click(*icon, MouseButton::Left, at);
        if (icon->options.menu_on_left_click) popup_menu_at(*icon, at);
    } else if (method == "SecondaryActivate") {
        report_click(*icon, MouseButton::Middle, at);
    } else if (method == "ContextMenu") {
        popup_menu_at(*icon, at);
    }
}

// The empty third slot is the property setter; the description declares every property read-only.
const GDBusInterfaceVTable kItemVTable = {item_call, item_property, nullptr, {}};

void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    // Locked before release(), which frees the weak reference that data points to.
    auto icon = held(data);
    release(data);
    if (answer) g_variant_unref(answer);
    // The watcher has the item: its host shows it, so the stand-in goes.
    if (icon) show_fallback(icon, answer == nullptr);
    if (error) g_error_free(error);
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    auto icon = held(data);
    if (!icon) return;
    // The first item goes by its bus name at the usual path; any further
    // one by its own path, which watchers pair with our connection's name.
    const std::string& service = icon->item_path == kItemPath ? icon->bus_name : icon->item_path;
    // Addressed to the watcher's unique name from this notification, not the well-known one, so
    // the call reaches the very process that appeared.
    g_dbus_connection_call(bus, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           icon->cancellable, on_registered, hold(icon));
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    if (auto icon = held(data)) show_fallback(icon, true);
}

// The watch starts only once the bus name is ours, because the first item is registered with the
// watcher under that name. The check for an existing watch keeps a name acquired again from adding
// a second one.
void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
    auto icon = held(data);
    if (!icon || icon->watch) return;
    // Also told when a watcher starts later, or again after a restart.
    icon->watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                                 on_watcher_vanished, hold(icon), release);
}

// Reached as well when the name can't be had in the first place: with DO_NOT_QUEUE the request
// fails at once and doesn't wait for another owner to leave.
void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    if (auto icon = held(data)) show_fallback(icon, true);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    auto icon = held(data);
    release(data);
    if (error) g_error_free(error);
    if (!icon) {
        if (bus) g_object_unref(bus);
        return;
    }
    if (!bus || !item_interface()) return show_fallback(icon, true);
    // The reference from g_bus_get_finish() passes to the icon here, and close() drops it.
    icon->bus = bus;
    icon->registration = g_dbus_connection_register_object(bus, icon->item_path.c_str(), item_interface(), &kItemVTable,
                                                           hold(icon), release, nullptr);
    if (!icon->registration) return show_fallback(icon, true);
    // The item and its menu are in place before the name is requested. A host that hears of the
    // item through the watcher can then already read its properties and follow Menu to the menu
    // object.
    icon->menu_server = dbusmenu_server_new(icon->menu_path.c_str());
    dbusmenu_server_set_root(icon->menu_server, icon->menu_root);
    icon->owner = g_bus_own_name_on_connection(bus, icon->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                               on_name_acquired, on_name_lost, hold(icon), release);
}

// ------------------------------------------------ the menu

struct MenuActivation {
    IconRef icon;
    std::string id;
};

void free_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

void choose(const MenuActivation& activation) {
    auto icon = activation.icon.lock();
    if (icon && !icon->closed && icon->options.on_menu) icon->options.on_menu(activation.id);
}

void on_menu_item(GtkMenuItem*, gpointer data) { choose(*static_cast<MenuActivation*>(data)); }

void on_bus_menu_item(DbusmenuMenuitem*, guint, gpointer data) { choose(*static_cast<MenuActivation*>(data)); }

// Builds the same list twice: GTK widgets for menus this process opens itself, and dbusmenu items
// for hosts that draw the menu. Both lead to choose(), so on_menu gets the same id either way.
void build_menus(const std::shared_ptr<TrayIcon>& icon) {
    icon->menu = gtk_menu_new();
    // A new menu is floating; sinking it gives the icon a reference of its own, which close()
    // drops after destroying the widget.
    g_object_ref_sink(icon->menu);
    icon->menu_root = dbusmenu_menuitem_new();
    for (const auto& item : icon->options.menu) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        g_signal_connect_data(entry, "activate", G_CALLBACK(on_menu_item), new MenuActivation{icon, item.id},
                              free_activation, static_cast<GConnectFlags>(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(icon->menu), entry);
        // Opening the menu doesn't show its children, so each entry is shown here.
        gtk_widget_show(entry);

        DbusmenuMenuitem* shared = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(shared, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
        dbusmenu_menuitem_property_set_bool(shared, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
        g_signal_connect_data(shared, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_bus_menu_item),
                              new MenuActivation{icon, item.id}, free_activation, static_cast<GConnectFlags>(0));
        dbusmenu_menuitem_child_append(icon->menu_root, shared);
        // The root took its own reference when the item was appended, so the local one goes.
        g_object_unref(shared);
    }
}

GdkPixbuf* read_png(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    // The loader has to be closed before its last reference goes, even after a failed write.
    // Closing also reports data that ended too early, so both results count.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* picture = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the picture it returns, so a reference is taken before the loader goes.
    if (picture) g_object_ref(picture);
    g_object_unref(loader);
    return picture;
}

}  // namespace

// Runs once, from remove_all() or the destructor, whichever comes first. The flag goes up before
// the teardown, so a callback that arrives during or after it finds no icon.
void StatusTray::Icon::close() {
    if (closed) return;
    closed = true;
    g_cancellable_cancel(cancellable);
    g_clear_object(&cancellable);
    if (watch) g_bus_unwatch_name(watch);
    if (owner) g_bus_unown_name(owner);
    // Needs the connection, which is why bus is cleared last.
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    watch = owner = registration = 0;
    g_clear_object(&menu_server);
    g_clear_object(&menu_root);
    drop_fallback(*this);
    if (menu) {
        gtk_widget_destroy(menu);
        g_clear_object(&menu);
    }
    if (pixmap) g_variant_unref(pixmap);
    pixmap = nullptr;
    g_clear_object(&picture);
    g_clear_object(&bus);
}

core::Status StatusTray::create_tray_icon(TrayIconOptions options) {
    // GTK may be used from the main thread only, and the answers set off here are delivered by its
    // loop.
    if (!shell_.main_loop()->is_main_thread()) return core::fail("the tray icon is created on the main thread");
    if (has_tray_icon(options.id)) return core::fail("a tray icon with the id `" + options.id + "` already exists");
    if (options.icon.png.empty()) return core::fail("missing window icon");
    GdkPixbuf* picture = read_png(options.icon.png);
    if (!picture) return core::fail("the tray icon's picture is not a PNG image");

    auto icon = std::make_shared<Icon>();
    icon->options = std::move(options);
    icon->picture = picture;
    icon->pixmap = pixmap_of(picture);
    // For process 4242 the first icon is org.kde.StatusNotifierItem-4242-1 at /StatusNotifierItem.
    // A second one beside it is org.kde.StatusNotifierItem-4242-2 at /StatusNotifierItem/2, with
    // its menu at /StatusNotifierItem/2/Menu.
    const int number = ++icon_counter;
    icon->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), number);
    {
        std::lock_guard lock(mutex_);
        // The usual path goes to whichever icon finds the list empty, so it is free again after
        // remove_all(), though the number keeps counting.
        icon->item_path = icons_.empty() ? std::string(kItemPath) : fmt::format("{}/{}", kItemPath, number);
    }
    icon->menu_path = icon->item_path + "/Menu";
    build_menus(icon);
    // The stand-in shows once it is clear that no watcher takes the item.
    g_bus_get(G_BUS_TYPE_SESSION, icon->cancellable, on_bus, hold(icon));

    // The bus answer comes through the main loop, so on_bus can't run before this function
    // returns. By then the list holds the strong reference that on_bus needs to find the icon.
    std::lock_guard lock(mutex_);
    ids_.insert(icon->options.id);
    icons_.push_back(std::move(icon));
    return {};
}

// Takes the icons out under the lock and closes them after it is released, so the toolkit and bus
// teardown doesn't run with the mutex held. The ids are free for reuse from then on.
void StatusTray::remove_all() {
    std::vector<std::shared_ptr<Icon>> icons;
    {
        std::lock_guard lock(mutex_);
        icons.swap(icons_);
        ids_.clear();
    }
    // Closed explicitly and not just dropped, since a callback in progress may hold a strong
    // reference that would delay the destructor.
    for (auto& icon : icons) icon->close();
}

bool StatusTray::has_tray_icon(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return ids_.find(id) != ids_.end();
}

}  // namespace lrpm::platform::gtk
