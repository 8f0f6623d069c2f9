/*
 * Plays the host half of the StatusNotifierItem tray protocol on the session bus, so that a tray
 * icon can be tested without a desktop panel. A watcher takes the watcher's well-known name on a
 * background thread and records where each item says it can be reached. A separate client, on a
 * connection of its own, then uses such an address to read the item's properties, call its
 * methods, list its menu and click an entry. The watcher has to be started before an item can
 * register with it, and a registration has to arrive before the client has an address to call.
 */
#pragma once
// The host side of the tray on desktops with an indicator host: a stand-in
// for the session's StatusNotifierWatcher (on the test's private bus) and
// the calls a host makes to a registered item and its menu.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace lrpm::platform::gtk::test {

// Parsed when the watcher starts; its single interface is the one registered on the bus. The
// properties are read-only, so the object needs no setter.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

// Opens a new connection at each call instead of sharing GLib's per-process one, so the watcher
// can close its own without cutting off anyone else. Returns null when the variable is unset or
// the connection fails; otherwise the caller owns the reference.
inline GDBusConnection* connect_to_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return nullptr;
    return g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// Where a registered item answers: a bus name means the usual path; a path
// means the caller's own connection at that path.
struct ItemAddress {
    std::string service;
    std::string path;
};

// Owns org.kde.StatusNotifierWatcher on a connection of its own, on a
// thread of its own, and keeps every RegisterStatusNotifierItem it is sent.
class WatcherStandIn {
public:
    // The thread works on this object's members, and destroying a std::thread that is still
    // joinable ends the process, so it is joined first.
    ~WatcherStandIn() { stop(); }

    // Returns true only once the bus has granted the name. A failed setup, a name already taken or
    // a minute without an outcome gives false.
    bool start() {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return state_ != State::Starting; });
        return state_ == State::Owned;
    }

    // Does nothing when the thread was never started or has already been joined, so a call by hand
    // before the destructor is fine.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::unique_lock lock(mutex_);
            // The loop pointer appears only after setup, so an early stop waits for it. When setup
            // failed there is no loop to quit, and the thread ends by itself.
            changed_.wait(lock, [&] { return loop_ != nullptr || state_ == State::Failed; });
            if (loop_) g_main_loop_quit(loop_);
        }
        thread_.join();
    }

    // Gives the first registration and leaves it in the list, so repeated calls return the same
    // item. Returns nothing when none came within the limit.
    std::optional<ItemAddress> wait_registration(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        return items_.front();
    }

private:
    enum class State { Starting, Owned, Failed };

    void serve() {
        GMainContext* context = g_main_context_new();
        // GDBus delivers callbacks to the context that is the thread's default at registration, so
        // this must precede registering the object and owning the name. Otherwise the loop below
        // would never run them.
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = connect_to_session_bus();
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
        guint object = 0, owner = 0;
        if (bus && node) {
            object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                       this, nullptr, nullptr);
            // Without queueing, a name that already has an owner is reported through on_lost
            // instead of leaving the start waiting for its turn.
            owner =
                g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             on_acquired, on_lost, this, nullptr);
        }
        {
            std::lock_guard lock(mutex_);
            if (!object || !owner) state_ = State::Failed;
            else loop_ = loop;
        }
        changed_.notify_all();
        if (object && owner) g_main_loop_run(loop);
        if (owner) g_bus_unown_name(owner);
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (bus) {
            // Closing the connection gives the name up at once.
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node) g_dbus_node_info_unref(node);
        {
            // Cleared under the lock before the loop is released, because stop() quits the loop
            // through this pointer while holding the same lock.
            std::lock_guard lock(mutex_);
            loop_ = nullptr;
        }
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    void set_state(State state) {
        {
            std::lock_guard lock(mutex_);
            // Failed is final: Starting may become Owned or Failed, and Owned may still become
            // Failed when the name is lost, but a late Owned cannot hide a failure.
            if (state_ == State::Starting || state == State::Failed) state_ = state;
        }
        changed_.notify_all();
    }

    static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<WatcherStandIn*>(self)->set_state(State::Owned);
    }
    static void on_lost(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<WatcherStandIn*>(self)->set_state(State::Failed);
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<WatcherStandIn*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(args, "(&s)", &service);
            // An item may register by path or by bus name. "/my/item" sent by ":1.7" becomes
            // {":1.7", "/my/item"}, while "org.example.Item" becomes {"org.example.Item",
            // "/StatusNotifierItem"}.
            ItemAddress item =
                service[0] == '/' ? ItemAddress{sender, service} : ItemAddress{service, "/StatusNotifierItem"};
            {
                std::lock_guard lock(self->mutex_);
                self->items_.push_back(item);
            }
            self->changed_.notify_all();
        }
        // Both methods get an empty reply, so a caller waiting for an answer is released; a host
        // registration is acknowledged but not recorded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer) {
        const std::string_view property = name;
        // Claims that a host is present, since an item may otherwise fall back to another kind of
        // tray icon.
        if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    std::thread thread_;
    // Guards state_, loop_ and items_, which the serving thread and the test's thread share;
    // changed_ is notified after state_ or items_ changes and once loop_ is set.
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    GMainLoop* loop_ = nullptr;
    std::vector<ItemAddress> items_;
};

// Calls to the registered item and its menu, as a host makes them.
class HostSide {
public:
    HostSide() : bus_(connect_to_session_bus()) {}
    ~HostSide() {
        if (bus_) g_object_unref(bus_);
    }
    // To be checked before the calls below, which use the connection without testing it.
    bool connected() const { return bus_ != nullptr; }

    // The answer, or the error text.
    std::variant<GVariant*, std::string> call(const std::string& service, const std::string& path,
                                              const char* interface, const char* method, GVariant* args) {
        // Blocks for up to five seconds. A floating `args` is consumed by the call, and a returned
        // variant belongs to the caller, who must unref it.
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_sync(bus_, service.c_str(), path.c_str(), interface, method, args,
                                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (answer) return answer;
        std::string text = error ? error->message : "no answer";
        if (error) g_error_free(error);
        return text;
    }

    // An item property, or none (with the error text in `why`).
    GVariant* property(const ItemAddress& item, const char* name, std::string& why) {
        auto answer = call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (auto* text = std::get_if<std::string>(&answer)) {
            why = *text;
            return nullptr;
        }
        GVariant* value = nullptr;
        // Get wraps the value in a variant; unpacking it takes a reference of its own, so the
        // value outlives the answer released next. The caller unrefs the value.
        g_variant_get(std::get<GVariant*>(answer), "(v)", &value);
        g_variant_unref(std::get<GVariant*>(answer));
        return value;
    }

    // Problems come back as text too, so a failed comparison in a test shows the cause: a failed
    // read gives "error: ..." and a boolean property gives "type b".
    std::string text_property(const ItemAddress& item, const char* name) {
        std::string why;
        GVariant* value = property(item, name, why);
        if (!value) return "error: " + why;
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                                   g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                               ? g_variant_get_string(value, nullptr)
                               : "type " + std::string(g_variant_get_type_string(value));
        g_variant_unref(value);
        return text;
    }

    // The error text of a call without an answer worth keeping; empty when it succeeded.
    std::string invoke(const ItemAddress& item, const char* method, GVariant* args) {
        auto answer = call(item.service, item.path, "org.kde.StatusNotifierItem", method, args);
        if (auto* text = std::get_if<std::string>(&answer)) return *text;
        g_variant_unref(std::get<GVariant*>(answer));
        return {};
    }

    // The entries of the item's menu as the host reads them: id and label.
    std::vector<std::pair<gint32, std::string>> menu_entries(const ItemAddress& item, std::string& why) {
        std::vector<std::pair<gint32, std::string>> entries;
        const std::string menu_path = text_property(item, "Menu");
        // Asks for the layout from the root (0) at unlimited depth (-1); the empty name list
        // requests all properties.
        auto layout = call(item.service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (auto* text = std::get_if<std::string>(&layout)) {
            why = *text;
            return entries;
        }
        GVariant* answer = std::get<GVariant*>(layout);
        // The reply is a revision followed by the root node, and a node is an id, its properties
        // and its children. Hence child 1 is the root and child 2 of that its entries; only this
        // top level is read, not submenus.
        GVariant* root = g_variant_get_child_value(answer, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            g_variant_get_child(child, 0, "i", &id);
            GVariant* properties = g_variant_get_child_value(child, 1);
            const gchar* label = nullptr;
            // Entries without a label, such as separators, are left out. The label points into
            // `properties`, so it is copied into the list before the unref.
            if (g_variant_lookup(properties, "label", "&s", &label)) entries.emplace_back(id, label);
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(answer);
        return entries;
    }

    // Clicks the menu entry with that label as a host does; the error text,
    // empty when the click was taken.
    std::string click_menu_entry(const ItemAddress& item, const std::string& label) {
        std::string why;
        // Reads the menu afresh, so the id belongs to the current layout. With duplicate labels
        // only the first match is clicked.
        for (const auto& [id, text] : menu_entries(item, why)) {
            if (text != label) continue;
            auto clicked = call(item.service, text_property(item, "Menu"), "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
            if (auto* error = std::get_if<std::string>(&clicked)) return *error;
            g_variant_unref(std::get<GVariant*>(clicked));
            return {};
        }
        // An error from reading the menu takes precedence over the message that no entry matched.
        return why.empty() ? "no menu entry \"" + label + "\"" : why;
    }

private:
    GDBusConnection* bus_;
};

}  // namespace lrpm::platform::gtk::test
