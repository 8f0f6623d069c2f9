// The tray icon on desktops with an indicator host: the program registers a
// StatusNotifierItem with the session's watcher (here a stand-in of the
// test's own on the private bus), even when the watcher comes later; the
// host's left click (Activate) and the menu's "Show Plugin Manager" bring
// the hidden main window back; the item carries the program's own picture.
#include <gio/gio.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <variant>

#include "shell/app_config.hpp"
#include "shell/run.hpp"
#include "tray_fixture.hpp"

namespace lrpm::platform::gtk::test {
namespace {

using lrpm::testing::find_colour;

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

GDBusConnection* connect_to_session_bus() {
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
    ~WatcherStandIn() { stop(); }

    bool start() {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return state_ != State::Starting; });
        return state_ == State::Owned;
    }

    void stop() {
        if (!thread_.joinable()) return;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return loop_ != nullptr || state_ == State::Failed; });
            if (loop_) g_main_loop_quit(loop_);
        }
        thread_.join();
    }

    std::optional<ItemAddress> wait_registration(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        return items_.front();
    }

private:
    enum class State { Starting, Owned, Failed };

    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = connect_to_session_bus();
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
        guint object = 0, owner = 0;
        if (bus && node) {
            object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                       nullptr, nullptr);
            owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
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
            ItemAddress item = service[0] == '/' ? ItemAddress{sender, service} : ItemAddress{service, "/StatusNotifierItem"};
            {
                std::lock_guard lock(self->mutex_);
                self->items_.push_back(item);
            }
            self->changed_.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                                 gpointer) {
        const std::string_view property = name;
        if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    std::thread thread_;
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
    bool connected() const { return bus_ != nullptr; }

    // The answer, or the error text.
    std::variant<GVariant*, std::string> call(const std::string& service, const std::string& path, const char* interface,
                                              const char* method, GVariant* args) {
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
        g_variant_get(std::get<GVariant*>(answer), "(v)", &value);
        g_variant_unref(std::get<GVariant*>(answer));
        return value;
    }

    std::string text_property(const ItemAddress& item, const char* name) {
        std::string why;
        GVariant* value = property(item, name, why);
        if (!value) return "error: " + why;
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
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

private:
    GDBusConnection* bus_;
};

// The program's own icon as RGBA bytes, read by ImageMagick.
std::string program_icon_rgba(const std::filesystem::path& folder) {
    const auto png = folder / "program-icon.png";
    std::ofstream(png, std::ios::binary) << shell::default_window_icon().png;
    return run_output({"convert", png.string(), "-depth", "8", "rgba:-"});
}

class StatusNotifierTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        app_data_ = session.home() / ("sni-app-data-" + std::to_string(identifier_counter++));
        std::filesystem::create_directories(app_data_);
        ::setenv("LUMENREACH_PM_APPDATA", app_data_.c_str(), 1);
        ::setenv("APPDATA", app_data_.c_str(), 1);
    }
    std::filesystem::path app_data_;
};

constexpr const char* kReadyScript = R"JS(
  window.addEventListener('DOMContentLoaded', () => window.__LRPM__.invoke('test_report', {what: 'ready'}));
)JS";

TEST_F(StatusNotifierTest, AWatcherThatComesLaterGetsTheItemWhoseLeftClickAndMenuShowTheHiddenMainWindow) {
    auto config = shell::app_config();
    config.windows[0].webview.startup_scripts.push_back({kReadyScript, true});
    auto handlers = shell::make_app_handlers(shell::default_shell_services(), {"lumenreach-pm"});
    const std::string icon_rgba = program_icon_rgba(app_data_);
    ASSERT_FALSE(icon_rgba.empty());

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        auto main = shell.windows().find_window("main");
        ASSERT_TRUE(main);
        auto hide = [&] {
            EXPECT_TRUE(main->hide());
            return eventually([&] { return !main->is_visible().value_or(true); });
        };
        auto shown = [&] { return eventually([&] { return main->is_visible().value_or(false); }, std::chrono::seconds(10)); };

        // The tray was built at start-up, before any watcher ran.
        WatcherStandIn watcher;
        ASSERT_TRUE(watcher.start()) << "the stand-in could not own org.kde.StatusNotifierWatcher";
        auto item = watcher.wait_registration();
        ASSERT_TRUE(item) << "no item was registered with a watcher that started later";
        HostSide host;
        ASSERT_TRUE(host.connected());

        EXPECT_EQ(host.text_property(*item, "Category"), "ApplicationStatus");
        EXPECT_EQ(host.text_property(*item, "Id"), "main-tray");
        EXPECT_EQ(host.text_property(*item, "Title"), "Lumenreach Plugin Manager");
        EXPECT_EQ(host.text_property(*item, "Status"), "Active");
        std::string why;
        if (GVariant* is_menu = host.property(*item, "ItemIsMenu", why)) {
            EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "hosts would open the menu on a left click";
            g_variant_unref(is_menu);
        } else {
            ADD_FAILURE() << "ItemIsMenu: " << why;
        }
        if (GVariant* tip = host.property(*item, "ToolTip", why)) {
            const gchar* title = nullptr;
            g_variant_get_child(tip, 2, "&s", &title);
            EXPECT_STREQ(title, "Lumenreach Plugin Manager");
            g_variant_unref(tip);
        } else {
            ADD_FAILURE() << "ToolTip: " << why;
        }

        // The picture is the program's own, pixel for pixel (ARGB, network order).
        if (GVariant* pixmaps = host.property(*item, "IconPixmap", why)) {
            ASSERT_TRUE(g_variant_is_of_type(pixmaps, G_VARIANT_TYPE("a(iiay)")));
            ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
            gint32 width = 0, height = 0;
            GVariant* bytes = nullptr;
            g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
            gsize size = 0;
            const auto* argb = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &size, 1));
            EXPECT_EQ(width, 64);
            EXPECT_EQ(height, 64);
            ASSERT_EQ(size, icon_rgba.size());
            size_t differing = 0;
            for (size_t i = 0; i + 3 < size; i += 4) {
                const auto* rgba = reinterpret_cast<const unsigned char*>(icon_rgba.data()) + i;
                if (argb[i] != rgba[3] || (rgba[3] != 0 && (argb[i + 1] != rgba[0] || argb[i + 2] != rgba[1] ||
                                                             argb[i + 3] != rgba[2])))
                    ++differing;
            }
            EXPECT_EQ(differing, 0u);
            g_variant_unref(bytes);
            g_variant_unref(pixmaps);
        } else {
            ADD_FAILURE() << "IconPixmap: " << why;
        }

        // A left click on an indicator host.
        ASSERT_TRUE(hide());
        EXPECT_EQ(host.invoke(*item, "Activate", g_variant_new("(ii)", 10, 10)), "");
        EXPECT_TRUE(shown()) << "Activate did not show the main window";

        // The menu, as the host reads and clicks it.
        const std::string menu_path = host.text_property(*item, "Menu");
        ASSERT_EQ(menu_path.rfind('/', 0), 0u) << menu_path;
        auto layout = host.call(item->service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        ASSERT_TRUE(std::holds_alternative<GVariant*>(layout)) << std::get<std::string>(layout);
        std::vector<std::string> labels;
        std::optional<gint32> show_id;
        {
            GVariant* answer = std::get<GVariant*>(layout);
            GVariant* root = g_variant_get_child_value(answer, 1);
            GVariant* children = g_variant_get_child_value(root, 2);
            for (gsize i = 0; i < g_variant_n_children(children); ++i) {
                GVariant* boxed = g_variant_get_child_value(children, i);
                GVariant* child = g_variant_get_variant(boxed);
                gint32 id = 0;
                GVariant* properties = nullptr;
                g_variant_get_child(child, 0, "i", &id);
                properties = g_variant_get_child_value(child, 1);
                const gchar* label = nullptr;
                if (g_variant_lookup(properties, "label", "&s", &label)) {
                    labels.emplace_back(label);
                    if (labels.back() == "Show Plugin Manager") show_id = id;
                }
                g_variant_unref(properties);
                g_variant_unref(child);
                g_variant_unref(boxed);
            }
            g_variant_unref(children);
            g_variant_unref(root);
            g_variant_unref(answer);
        }
        EXPECT_EQ(labels, (std::vector<std::string>{"Show Plugin Manager", "Quit"}));
        ASSERT_TRUE(show_id);
        ASSERT_TRUE(hide());
        auto clicked = host.call(item->service, menu_path, "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", *show_id, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_TRUE(std::holds_alternative<GVariant*>(clicked)) << std::get<std::string>(clicked);
        g_variant_unref(std::get<GVariant*>(clicked));
        EXPECT_TRUE(shown()) << "\"Show Plugin Manager\" from the host's menu did not show the main window";

        // A middle click and a scroll are answered; a host that leaves the
        // menu to the item gets it where it asks, and it works from the keyboard.
        EXPECT_EQ(host.invoke(*item, "SecondaryActivate", g_variant_new("(ii)", 10, 10)), "");
        EXPECT_EQ(host.invoke(*item, "Scroll", g_variant_new("(is)", 1, "vertical")), "");
        ASSERT_TRUE(hide());
        EXPECT_EQ(host.invoke(*item, "ContextMenu", g_variant_new("(ii)", 40, 40)), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        take_screenshot("status-notifier-context-menu");
        run_output({"xdotool", "key", "Down", "Return"});
        EXPECT_TRUE(shown()) << "\"Show Plugin Manager\" from the item's own menu did not show the main window";

        // A watcher that restarts is given the item again.
        watcher.stop();
        WatcherStandIn restarted;
        ASSERT_TRUE(restarted.start());
        auto again = restarted.wait_registration();
        ASSERT_TRUE(again) << "the item was not registered again with a restarted watcher";
        ASSERT_TRUE(hide());
        EXPECT_EQ(host.invoke(*again, "Activate", g_variant_new("(ii)", 0, 0)), "");
        EXPECT_TRUE(shown());
    });
}

// With both an XEmbed tray and a watcher the icon is shown once, by the
// watcher's host; when the watcher goes, the XEmbed icon takes over.
TEST_F(TrayTest, TheXEmbedIconStandsInOnlyWhileNoWatcherHasTheItem) {
    run_idle([&](Shell& shell) {
        WatcherStandIn watcher;
        ASSERT_TRUE(watcher.start());
        auto built = build_icon(shell);
        ASSERT_TRUE(built) << built.error();
        ASSERT_TRUE(watcher.wait_registration());
        // Time for an icon the XEmbed tray should not get to show up all the same.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_FALSE(find_colour(take_screenshot("tray-with-watcher"), kOrange)) << "the icon is shown twice";

        watcher.stop();
        EXPECT_TRUE(eventually([&] { return find_colour(take_screenshot("tray-watcher-gone"), kOrange).has_value(); },
                               std::chrono::seconds(20)))
            << "no XEmbed icon after the watcher went";
    });
}

}  // namespace
}  // namespace lrpm::platform::gtk::test
