// Building and running the application: the display test, the
// single-instance rule (GApplication command-line forwarding), the shell and
// its event loop; and the factory the program links.
#include <cstdlib>
#include <filesystem>

#include "core/log.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/linux_desktop.hpp"

// Xlib last: its macros (Status, Bool) clash with ordinary names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace lrpm::platform::gtk {
namespace {

// The single-instance listener: delivers a second start's arguments to the
// shell once it is built (a second start may arrive while setup runs).
struct InstanceListener {
    GtkShell* shell = nullptr;
    std::vector<std::pair<std::vector<std::string>, std::string>> early;
};

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* listener = static_cast<InstanceListener*>(data);
    int count = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    std::string working_dir = cwd ? cwd : "";
    if (listener->shell) listener->shell->second_instance(std::move(args), std::move(working_dir));
    else listener->early.emplace_back(std::move(args), std::move(working_dir));
    return 0;
}

std::string no_display_text() {
    const char* display = std::getenv("DISPLAY");
    std::string why = display && *display ? std::string("cannot open the display \"") + display + "\""
                                          : std::string("no display is set (DISPLAY is empty)");
    return "Lumenreach Plugin Manager needs a graphical session (an X11 desktop): " + why + ".";
}

// WebKit's DMA-BUF renderer draws nothing on an X server without DRI3 (a
// virtual machine, Xvfb); the shared-memory path works everywhere. A value
// the user set is left alone.
void choose_web_renderer() {
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "DRI3", &opcode, &event, &error)) {
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    }
}

// Shells are kept until the process ends: subsystems keep the handle and
// threads (capture, workers) may still emit while the process winds down.
std::vector<std::shared_ptr<GtkShell>>& kept_shells() {
    static auto* shells = new std::vector<std::shared_ptr<GtkShell>>();
    return *shells;
}

}  // namespace

RunOutcome GtkRuntime::run(AppConfig config, AppHandlers handlers, std::vector<std::string> args) {
    // The shell uses X11 facilities (input shapes, EWMH, key grabs); under a
    // Wayland session it runs through XWayland.
    gdk_set_allowed_backends("x11");
    g_set_prgname("lumenreach-plugin-manager");
    g_set_application_name(config.info.name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return RunOutcome{RunOutcome::Kind::BuildFailed, 101, no_display_text()};
    }
    choose_web_renderer();

    auto listener = std::make_unique<InstanceListener>();
    GApplication* app = nullptr;
    if (g_application_id_is_valid(config.info.identifier.c_str())) {
        app = g_application_new(config.info.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), listener.get());
        GError* error = nullptr;
        if (!g_application_register(app, nullptr, &error)) {
            core::log_warn(std::string("single instance unavailable: ") + (error ? error->message : "no session bus"));
            if (error) g_error_free(error);
            g_clear_object(&app);
        } else if (g_application_get_is_remote(app)) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            const int status = g_application_run(app, static_cast<int>(args.size()), argv.data());
            g_object_unref(app);
            return RunOutcome{RunOutcome::Kind::SecondInstance, status, {}};
        }
    } else {
        core::log_warn("single instance unavailable: invalid application identifier " + config.info.identifier);
    }

    auto shell = std::make_shared<GtkShell>(std::move(config), std::move(handlers), desktop_);
    kept_shells().push_back(shell);
    auto built = shell->build();
    if (!built) {
        if (app) g_object_unref(app);
        return RunOutcome{RunOutcome::Kind::BuildFailed, 101, built.error()};
    }
    listener->shell = shell.get();
    for (auto& [early_args, cwd] : listener->early) shell->second_instance(std::move(early_args), std::move(cwd));
    listener->early.clear();

    const int code = shell->run_loop();
    if (app) {
        g_signal_handlers_disconnect_by_data(app, listener.get());
        g_object_unref(app);
    }
    return RunOutcome{RunOutcome::Kind::Exited, code, {}};
}

}  // namespace lrpm::platform::gtk

namespace lrpm::platform {

DesktopPlatform make_desktop_platform() {
    // The desktop's own X connection is used from several threads (under its lock).
    XInitThreads();
    DesktopPlatform platform;
    platform.name = "gtk";
    auto desktop = std::make_unique<gtk::LinuxDesktop>();
    platform.runtime = std::make_unique<gtk::GtkRuntime>(*desktop);
    platform.desktop = std::move(desktop);
    return platform;
}

}  // namespace lrpm::platform
