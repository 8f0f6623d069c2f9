#pragma once
// Plain geometry records shared by the window, monitor and desktop interfaces.
// Physical values are screen pixels; logical values are physical pixels
// divided by the window's scale factor (CSS pixels of the page).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace lrpm::platform {

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// A position or size as the caller means it: logical or physical.
using Position = std::variant<LogicalPosition, PhysicalPosition>;
using Size = std::variant<LogicalSize, PhysicalSize>;

// A rectangle in physical screen coordinates.
struct ScreenRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct Monitor {
    std::optional<std::string> name;
    PhysicalPosition position;  // top-left corner, physical
    PhysicalSize size;          // physical
    double scale_factor = 1.0;
    bool operator==(const Monitor&) const = default;
};

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

// A window or tray icon as an encoded PNG image.
struct Icon {
    std::string png;
    bool operator==(const Icon&) const = default;
};

}  // namespace lrpm::platform
