// Starts the shell on whichever platform library is linked: the GTK/WebKitGTK
// desktop shell when the build has it (LRPM_HAVE_LINUX_SHELL), else the
// headless platform, which runs start-up and says what it cannot show.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/desktop.hpp"
#include "shell/lifecycle.hpp"
#include "shell/run.hpp"

int main(int argc, char** argv) {
    using namespace lrpm;
    // Defined by the linked platform library (src/platform/linux or src/platform/headless).
    platform::DesktopPlatform desktop_platform = platform::make_desktop_platform();
    if (!desktop_platform.missing.empty()) {
        std::fprintf(stderr, "Lumenreach Plugin Manager: built with the %s platform; not available:\n",
                     desktop_platform.name.c_str());
        for (const auto& what : desktop_platform.missing) std::fprintf(stderr, "  - %s\n", what.c_str());
#ifndef LRPM_HAVE_LINUX_SHELL
        std::fprintf(stderr, "  (configure with -DLRPM_LINUX_SHELL=ON to build the desktop shell)\n");
#endif
    }
    if (desktop_platform.desktop) platform::set_desktop(desktop_platform.desktop.get());

    std::vector<std::string> args(argv, argv + argc);
    const int exit_code = shell::run(*desktop_platform.runtime, shell::default_shell_services(), std::move(args));
    if (!desktop_platform.missing.empty())
        std::fprintf(
            stderr,
            "Lumenreach Plugin Manager: start-up finished (exit code %d); nothing more runs without a desktop shell.\n",
            exit_code);

    // Threads of the subsystems (commands, capture, presence) may still be running.
    shell::end_process(exit_code);
}
