#pragma once
// Values of this build of the application that are not the user's to set:
// the Discord application the presence runs under, the game's Steam store
// page and its Steam app id. Like the sample game data, these are stand-ins
// that a real build replaces with its own registrations.
#include <string_view>

namespace lrpm::desktop {

// 17 to 22 ASCII digits; used whenever a presence request brings no valid id.
inline constexpr std::string_view default_discord_application_id = "1351738904826101760";
// What the presence's store button opens.
inline constexpr std::string_view steam_store_page_url = "https://store.steampowered.com/app/2954190/Lumenreach/";
// The game's Steam app id, when no install manifest names one.
inline constexpr std::string_view default_steam_app_id = "2954190";

}  // namespace lrpm::desktop
