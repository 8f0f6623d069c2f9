/*
 * Turns an app name, a program path and a list of schemes into a desktop entry, installs it for
 * the current user, then starts xdg-mime once per scheme. The text is built in full before the
 * disk is touched, so a bad path or scheme leaves no file behind. The entry is written before
 * xdg-mime starts, because xdg-mime is given only its file name. The first failure ends the run,
 * and earlier steps are not undone.
 */
#include "platform/linux/deep_link_registration.hpp"

#include <cctype>

#include "core/fs.hpp"

namespace lrpm::platform::gtk {
namespace {

// Unset, empty and "0" leave registration on; other values, even "false", turn it off.
bool registration_disabled(Desktop& desktop) {
    auto value = desktop.env(kNoDesktopRegistrationVariable);
    return value && !value->empty() && *value != "0";
}

// A relative XDG_DATA_HOME is passed over in favour of HOME, as the XDG base directory rules ask.
std::optional<std::filesystem::path> applications_dir(Desktop& desktop) {
    if (auto data = desktop.env("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/') {
        return std::filesystem::path(*data) / "applications";
    }
    if (auto home = desktop.env("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share" / "applications";
    }
    return std::nullopt;
}

// Keeps semicolons and line breaks out of the MimeType list, where they would split an item or
// start a new key. "my-app" passes, "1app" and the empty string do not.
bool valid_scheme(const std::string& scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (unsigned char c : scheme) {
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

core::Result<std::string> desktop_entry_text(const std::string& app_name, const std::filesystem::path& program,
                                             const std::vector<std::string>& schemes) {
    const std::string path = program.string();
    if (path.empty() || path.find_first_of("\n\r") != std::string::npos) {
        return core::fail("the program path cannot be written into a desktop entry");
    }
    // Exec quoting: the path in double quotes with " ` $ \ escaped, then the
    // entry's own escaping of backslashes, and % doubled (field codes).
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Runs over the quoted text, so the backslashes added above are doubled too: $ ends up as \\$,
    // and one backslash in the path as four.
    std::string exec;
    for (char c : quoted) {
        if (c == '\\') exec += "\\\\";
        else if (c == '%') exec += "%%";
        else exec += c;
    }
    std::string mime;
    for (const auto& scheme : schemes) {
        if (!valid_scheme(scheme)) return core::fail("invalid deep-link scheme: " + scheme);
        mime += "x-scheme-handler/" + scheme + ";";
    }
    std::string name;
    for (char c : app_name) {
        if (c != '\n' && c != '\r') name += c;
    }
    // %u is added after the doubling above, so it stays a field code that the launcher replaces
    // with the link.
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
           " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mime + "\n";
}

core::Status register_deep_link_schemes(Desktop& desktop, const std::string& app_name,
                                        const std::vector<std::string>& schemes) {
    if (registration_disabled(desktop) || schemes.empty()) return {};
    auto program = desktop.executable_path();
    if (!program) return core::fail("the program's own path is unknown");
    auto text = desktop_entry_text(app_name, *program, schemes);
    if (!text) return core::fail(text.error());
    auto dir = applications_dir(desktop);
    if (!dir) return core::fail("no home folder to register the deep-link scheme in");
    if (auto made = core::create_dir_all(*dir); !made) return made;
    if (auto written = core::write_file_atomic(*dir / kDesktopEntryName, *text); !written) return written;
    for (const auto& scheme : schemes) {
        SpawnRequest request;
        request.program = "xdg-mime";
        request.args = {"default", kDesktopEntryName, "x-scheme-handler/" + scheme};
        auto started = desktop.spawn(request);
        if (!started) return core::fail("xdg-mime: " + started.error());
    }
    return {};
}

}  // namespace lrpm::platform::gtk
