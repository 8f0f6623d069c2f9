// Dialogs, global shortcuts and deep links.
#include <keybinder.h>

#include <algorithm>
#include <map>

#include "core/log.hpp"
#include "platform/linux/accelerator.hpp"
#include "platform/linux/deep_link_registration.hpp"
#include "platform/linux/gtk_shell.hpp"

// Xlib last: its macros (Status, Bool) clash with ordinary names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace lrpm::platform::gtk {

// --------------------------------------------------------------- dialogs

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            if (ext == "*") {
                gtk_file_filter_add_pattern(filter, "*");
                continue;
            }
            // Patterns are case-sensitive: "*.[zZ][iI][pP]" matches every spelling.
            std::string pattern = "*.";
            for (char c : ext) {
                if (std::isalpha(static_cast<unsigned char>(c))) {
                    pattern += '[';
                    pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    pattern += ']';
                } else if (c == '*' || c == '?' || c == '[' || c == ']') {
                    pattern += '[';
                    pattern += c;
                    pattern += ']';
                } else {
                    pattern += c;
                }
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

void preset_path(GtkFileChooser* chooser, const std::optional<std::string>& path, bool save) {
    if (!path || path->empty()) return;
    std::error_code ec;
    if (std::filesystem::is_directory(*path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path->c_str());
    } else if (save) {
        std::filesystem::path p(*path);
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
        gtk_file_chooser_set_filename(chooser, path->c_str());
    }
}

template <class Done>
struct DialogJob {
    Done done;
};

GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
        case MessageKind::Warning: return GTK_MESSAGE_WARNING;
        case MessageKind::Error: return GTK_MESSAGE_ERROR;
        default: return GTK_MESSAGE_INFO;
    }
}

GtkWidget* message_dialog(::GtkWindow* parent, const std::string& text, const MessageOptions& options, bool asking) {
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(options.kind),
                                               GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    if (asking) {
        gtk_dialog_add_button(GTK_DIALOG(dialog),
                              options.cancel_label.empty() ? "_Cancel" : options.cancel_label.c_str(),
                              GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.empty() ? "_OK" : options.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return dialog;
}

gboolean destroy_when_idle(gpointer widget) {
    gtk_widget_destroy(GTK_WIDGET(widget));
    g_object_unref(widget);
    return G_SOURCE_REMOVE;
}

template <class F>
struct ResponseJob {
    F handler;
    bool answered = false;
};

// Runs `handler` once with the dialog's answer, then hides the dialog and
// destroys it once the loop is idle: the answer comes from inside the
// dialog's own handling of an event (Enter, a click), which goes on with
// the dialog after the response handlers have returned.
template <class F>
void on_response(GtkWidget* dialog, F handler) {
    auto* job = new ResponseJob<F>{std::move(handler)};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* answer = static_cast<ResponseJob<F>*>(data);
            if (answer->answered) return;
            answer->answered = true;
            answer->handler(d, response);
            gtk_widget_hide(GTK_WIDGET(d));
            g_idle_add(destroy_when_idle, g_object_ref(d));
        }),
        job, [](gpointer data, GClosure*) { delete static_cast<ResponseJob<F>*>(data); },
        static_cast<GConnectFlags>(0));
    // The release of an Enter that confirmed a typed location still comes
    // to the dialog, whose focus widget (that entry) the chooser has taken
    // down by then: the toolkit would hand the key to a widget that is gone.
    g_signal_connect(dialog, "key-release-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
                         return focus && !gtk_widget_get_realized(focus) ? TRUE : FALSE;
                     }),
                     nullptr);
}

}  // namespace

void ChooserDialogs::on_main(std::function<void()> work) {
    if (shell_.main_loop()->is_main_thread()) work();
    else (void)shell_.main_loop()->post(std::move(work));
}

void ChooserDialogs::open(OpenDialogOptions options,
                          std::function<void(std::optional<std::vector<std::string>>)> done) {
    on_main([this, options = std::move(options), done = std::move(done)]() mutable {
        const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            options.title.c_str(), shell_.dialog_parent(), action, "_Cancel", GTK_RESPONSE_CANCEL,
            options.directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        add_filters(chooser, options.filters);
        preset_path(chooser, options.default_path, false);
        on_response(dialog, [done = std::move(done)](GtkDialog* d, gint response) {
            if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
            std::vector<std::string> paths;
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* f = files; f; f = f->next) {
                paths.emplace_back(static_cast<char*>(f->data));
                g_free(f->data);
            }
            g_slist_free(files);
            if (paths.empty()) return done(std::nullopt);
            done(std::move(paths));
        });
        gtk_widget_show(dialog);
    });
}

void ChooserDialogs::save(SaveDialogOptions options, std::function<void(std::optional<std::string>)> done) {
    on_main([this, options = std::move(options), done = std::move(done)]() mutable {
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(options.title.c_str(), shell_.dialog_parent(), GTK_FILE_CHOOSER_ACTION_SAVE,
                                        "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, options.filters);
        preset_path(chooser, options.default_path, true);
        on_response(dialog, [done = std::move(done)](GtkDialog* d, gint response) {
            if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
            char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            if (!name) return done(std::nullopt);
            std::string path = name;
            g_free(name);
            done(std::move(path));
        });
        gtk_widget_show(dialog);
    });
}

void ChooserDialogs::message(std::string text, MessageOptions options, std::function<void()> done) {
    on_main([this, text = std::move(text), options = std::move(options), done = std::move(done)]() mutable {
        GtkWidget* dialog = message_dialog(shell_.dialog_parent(), text, options, false);
        on_response(dialog, [done = std::move(done)](GtkDialog*, gint) {
            if (done) done();
        });
        gtk_widget_show(dialog);
    });
}

void ChooserDialogs::ask(std::string text, MessageOptions options, std::function<void(bool)> done) {
    on_main([this, text = std::move(text), options = std::move(options), done = std::move(done)]() mutable {
        GtkWidget* dialog = message_dialog(shell_.dialog_parent(), text, options, true);
        on_response(dialog, [done = std::move(done)](GtkDialog*, gint response) {
            if (done) done(response == GTK_RESPONSE_OK);
        });
        gtk_widget_show(dialog);
    });
}

// --------------------------------------------------------------- shortcuts

struct KeybinderShortcuts::Binding {
    GtkShell* shell = nullptr;
    std::string accelerator;      // as registered
    std::string keystring;        // the toolkit's form
    std::vector<int> keycodes;    // the keys that produce its keysym
    guint keyval = 0;             // the keystring read by the toolkit: its keysym
    GdkModifierType modifiers{};  // and modifiers
    bool grabbed = false;         // holds its key now (not while suspended); main thread
};

namespace {

// Main thread only. A key grab sends every press of the key, auto-repeats
// included, and its release: a held binding fires once, and its release
// (found by key code) ends the hold. Holds outlive their binding, since the
// grab of a held key goes on until the key comes up.
struct Hold {
    GtkShell* shell = nullptr;
    std::string accelerator;
    std::vector<int> keycodes;
};
HeldKeys& held_keys() {
    static auto* keys = new HeldKeys();
    return *keys;
}
std::map<std::string, Hold>& holds() {
    static auto* map = new std::map<std::string, Hold>();
    return *map;
}

void deliver(GtkShell* shell, const std::string& accelerator, ShortcutState state) {
    if (shell && shell->handlers().on_shortcut)
        shell->handlers().on_shortcut(*shell, ShortcutEvent{accelerator, state});
}

// Every binding of the process, for the root window's filter.
std::vector<std::shared_ptr<KeybinderShortcuts::Binding>>& live_bindings() {
    static auto* bindings = new std::vector<std::shared_ptr<KeybinderShortcuts::Binding>>();
    return *bindings;
}

// keybinder grabs the keys, but its own matching of a press reads the key
// with every held modifier applied: Shift+A arrives as "A" with Shift used
// up, which a "<Shift>a" binding never equals, so a Shift binding kept its
// key from the focused window and never fired. Its handler is left empty and
// presses are matched here instead.
void grab_only(const char*, void*) {}

struct KeyReading {
    guint keyval = 0;
    GdkModifierType modifiers{};
};

// The keysym and modifiers of a press, read in one of two ways: with every
// held modifier choosing the key's level (keybinder's reading, which the
// keypad's second level is grabbed for), or with Shift kept as a modifier.
// Caps Lock never counts, as the grabs ignore it.
KeyReading read_press(const XKeyEvent& press, bool shift_is_modifier) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    const guint held = press.state & 0xFF & ~static_cast<guint>(GDK_LOCK_MASK);
    const guint level_state = shift_is_modifier ? held & ~static_cast<guint>(GDK_SHIFT_MASK) : held;
    KeyReading reading;
    GdkModifierType consumed{};
    if (!gdk_keymap_translate_keyboard_state(keymap, press.keycode, static_cast<GdkModifierType>(level_state), 0,
                                             &reading.keyval, nullptr, nullptr, &consumed))
        return {};
    guint modifiers = level_state & ~static_cast<guint>(consumed);
    if (shift_is_modifier) modifiers |= held & GDK_SHIFT_MASK;
    auto named = static_cast<GdkModifierType>(modifiers);
    gdk_keymap_add_virtual_modifiers(keymap, &named);
    reading.modifiers = static_cast<GdkModifierType>(named & gtk_accelerator_get_default_mod_mask());
    return reading;
}

// Alt may also show as Meta, and Super as Hyper, on the same key.
bool same_modifiers(GdkModifierType a, GdkModifierType b) {
    guint ignored = 0;
    if (a & b & GDK_MOD1_MASK) ignored |= GDK_META_MASK;
    if (a & b & GDK_SUPER_MASK) ignored |= GDK_HYPER_MASK;
    return (a & ~ignored) == (b & ~ignored);
}

bool press_matches(const KeybinderShortcuts::Binding& binding, const XKeyEvent& press) {
    for (bool shift_is_modifier : {false, true}) {
        const KeyReading reading = read_press(press, shift_is_modifier);
        if (reading.keyval != 0 && reading.keyval == binding.keyval &&
            same_modifiers(reading.modifiers, binding.modifiers))
            return true;
    }
    return false;
}

void on_press(const XKeyEvent& press) {
    const auto bindings = live_bindings();  // a handler may register or unregister
    for (const auto& binding : bindings) {
        if (!press_matches(*binding, press)) continue;
        if (!held_keys().press(binding->keystring)) continue;  // an auto-repeat of a held key
        holds()[binding->keystring] = Hold{binding->shell, binding->accelerator, binding->keycodes};
        deliver(binding->shell, binding->accelerator, ShortcutState::Pressed);
    }
}

// Without detectable auto-repeat the server sends a release and a press with
// the same time for every repeat: such a release is no release.
bool is_repeat_release(Display* display, const XKeyEvent& release) {
    if (XEventsQueued(display, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(display, &next);
    return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
}

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type == KeyPress && !live_bindings().empty()) {
        on_press(event->xkey);
        return GDK_FILTER_CONTINUE;
    }
    if (event->type != KeyRelease || holds().empty()) return GDK_FILTER_CONTINUE;
    if (is_repeat_release(event->xkey.display, event->xkey)) return GDK_FILTER_CONTINUE;
    const int keycode = static_cast<int>(event->xkey.keycode);
    std::vector<Hold> ended;
    for (auto it = holds().begin(); it != holds().end();) {
        const auto& codes = it->second.keycodes;
        if (std::find(codes.begin(), codes.end(), keycode) == codes.end()) {
            ++it;
            continue;
        }
        held_keys().release(it->first);
        ended.push_back(std::move(it->second));
        it = holds().erase(it);
    }
    for (const auto& hold : ended) deliver(hold.shell, hold.accelerator, ShortcutState::Released);
    return GDK_FILTER_CONTINUE;
}

void ensure_keybinder() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        // Repeats then come as presses without releases in between.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(GDK_DISPLAY_XDISPLAY(display), True, &supported);
        if (!supported) core::log_warn("the X server cannot report key repeats apart from presses");
    }
    gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
    keybinder_init();
}

std::vector<int> keycodes_of(const std::string& keystring) {
    std::vector<int> codes;
    guint keyval = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(keystring.c_str(), &keyval, &modifiers);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (keyval && gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval,
                                                    &keys, &count)) {
        for (gint i = 0; i < count; ++i) codes.push_back(static_cast<int>(keys[i].keycode));
        g_free(keys);
    }
    return codes;
}

// keybinder says itself that a grab was refused ("Binding '<keys>' failed!"),
// once for every attempt; the refusal is reported once, in our own words,
// by whoever asked for the binding.
void quiet_refused_binding(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (message && g_str_has_prefix(message, "Binding '") && g_str_has_suffix(message, "' failed!")) return;
    g_log_default_handler(domain, level, message, nullptr);
}

bool bind_quietly(const std::string& keystring, KeybinderHandler handler, void* data) {
    const guint quiet = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, quiet_refused_binding, nullptr);
    const bool bound = keybinder_bind(keystring.c_str(), handler, data);
    g_log_remove_handler(nullptr, quiet);
    return bound;
}

std::string taken_text(const std::string& accelerator) {
    return "failed to register the global shortcut " + accelerator +
           " (the key combination is taken by another program)";
}

// Main thread. Takes the binding's key; false when another program holds it.
bool grab(const std::shared_ptr<KeybinderShortcuts::Binding>& binding) {
    if (binding->grabbed) return true;
    if (!bind_quietly(binding->keystring, grab_only, nullptr)) return false;
    binding->grabbed = true;
    live_bindings().push_back(binding);
    return true;
}

// Main thread. Lets the binding's key go; the binding itself stays.
void let_go(const std::shared_ptr<KeybinderShortcuts::Binding>& binding) {
    if (!binding->grabbed) return;
    keybinder_unbind(binding->keystring.c_str(), grab_only);
    binding->grabbed = false;
    std::erase(live_bindings(), binding);
}

}  // namespace

KeybinderShortcuts::~KeybinderShortcuts() = default;

core::Status KeybinderShortcuts::register_shortcut(std::string_view accelerator) {
    std::string text(accelerator);
    auto done = run_on_main_and_wait(*shell_.main_loop(), [this, text] { return register_on_main(text); });
    if (!done) return core::fail(done.error());
    return *done;
}

core::Status KeybinderShortcuts::register_on_main(const std::string& accelerator) {
    auto shortcut = core::parse_accelerator(accelerator);
    if (!shortcut) return core::fail(shortcut.error());
    const std::string keystring_text = to_gtk_accelerator(*shortcut);
    const std::string* keystring = &keystring_text;
    {
        std::lock_guard lock(mutex_);
        for (const auto& b : bindings_) {
            if (b->keystring == *keystring) return core::fail("HotKey already registered: " + accelerator);
        }
    }
    ensure_keybinder();
    auto binding = std::make_shared<Binding>();
    binding->shell = &shell_;
    binding->accelerator = accelerator;
    binding->keystring = *keystring;
    binding->keycodes = keycodes_of(binding->keystring);
    if (binding->keycodes.empty()) {
        return core::fail("failed to register the global shortcut " + accelerator + ": no key of this keyboard gives " +
                          std::string(x_keysym_name(shortcut->key)));
    }
    gtk_accelerator_parse(binding->keystring.c_str(), &binding->keyval, &binding->modifiers);
    if (!grab(binding)) return core::fail(taken_text(accelerator));
    // Suspended: the grab only answered whether the key is free.
    if (suspended_) let_go(binding);
    std::lock_guard lock(mutex_);
    bindings_.push_back(std::move(binding));
    return {};
}

core::Status KeybinderShortcuts::unregister_all() {
    auto done = run_on_main_and_wait(*shell_.main_loop(), [this] {
        (void)unregister_on_main();
        return true;
    });
    if (!done) return core::fail(done.error());
    return {};
}

core::Status KeybinderShortcuts::unregister_on_main() {
    std::vector<std::shared_ptr<Binding>> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(bindings_);
    }
    for (const auto& b : released) let_go(b);
    return {};
}

core::Status KeybinderShortcuts::set_suspended(bool suspended) {
    auto done = run_on_main_and_wait(*shell_.main_loop(), [this, suspended] { return suspend_on_main(suspended); });
    if (!done) return core::fail(done.error());
    return *done;
}

bool KeybinderShortcuts::suspended() const { return suspended_; }

core::Status KeybinderShortcuts::suspend_on_main(bool suspended) {
    if (suspended_.exchange(suspended) == suspended) return {};
    std::vector<std::shared_ptr<Binding>> bindings;
    {
        std::lock_guard lock(mutex_);
        bindings = bindings_;
    }
    if (suspended) {
        for (const auto& b : bindings) let_go(b);
        return {};
    }
    ensure_keybinder();
    std::string refused;
    for (const auto& b : bindings) {
        if (grab(b)) continue;
        if (!refused.empty()) refused += "; ";
        refused += taken_text(b->accelerator);
        std::lock_guard lock(mutex_);
        std::erase(bindings_, b);
    }
    if (!refused.empty()) return core::fail(refused);
    return {};
}

std::vector<std::string> KeybinderShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& b : bindings_) out.push_back(b->accelerator);
    return out;
}

// --------------------------------------------------------------- deep links

core::Status DesktopDeepLinks::register_all() {
    return register_deep_link_schemes(shell_.desktop(), shell_.app_info().name, schemes_);
}

std::optional<std::vector<std::string>> DesktopDeepLinks::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DesktopDeepLinks::set_current(std::vector<std::string> urls) {
    std::lock_guard lock(mutex_);
    current_ = std::move(urls);
}

}  // namespace lrpm::platform::gtk
