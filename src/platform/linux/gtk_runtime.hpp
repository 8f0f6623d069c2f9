#pragma once
// The GTK application runtime, as the program and the tests see it: no
// toolkit header is needed to use it.
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace lrpm::platform::gtk {

// Builds and runs the application on GTK3 + WebKitGTK (see AppRuntime).
// Without a display it answers BuildFailed with a text saying that a
// graphical session is needed.
class GtkRuntime final : public AppRuntime {
public:
    explicit GtkRuntime(Desktop& desktop) : desktop_(desktop) {}
    RunOutcome run(AppConfig config, AppHandlers handlers, std::vector<std::string> args) override;

private:
    Desktop& desktop_;
};

// The origin of a page address as the bridge reports it (see PageCaller).
std::string page_origin(std::string_view url);
// The compiled-in page's address for a path relative to the page root.
std::string app_page_url(std::string_view page_path);

}  // namespace lrpm::platform::gtk
