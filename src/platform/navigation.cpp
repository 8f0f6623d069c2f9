#include "platform/app.hpp"

namespace lrpm::platform {

bool may_navigate(const NavigationPolicy& policy, std::string_view window_label, std::string_view home_url,
                  std::string_view url) {
    // The fragment picks a place in the page and never changes the page.
    const auto without_fragment = [](std::string_view address) { return address.substr(0, address.find('#')); };
    if (without_fragment(url) == without_fragment(home_url)) return true;
    return !policy || policy(window_label, url);
}

}  // namespace lrpm::platform
