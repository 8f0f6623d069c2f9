#pragma once
// A real small disk for tests of what happens when it fills: a tmpfs of a
// fixed size mounted on a folder for the object's lifetime. Mounting needs
// the right to mount (root); where it is refused the object says so and
// the test skips or falls back to a file-size limit.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace lrpm::testing {

class ScopedSmallDisk {
public:
    ScopedSmallDisk(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
        std::error_code ignored;
        std::filesystem::create_directories(folder_, ignored);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) refusal_ = std::strerror(errno);
    }
    ~ScopedSmallDisk() {
        if (mounted_ && ::umount2(folder_.c_str(), 0) != 0) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    ScopedSmallDisk(const ScopedSmallDisk&) = delete;
    ScopedSmallDisk& operator=(const ScopedSmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Why the mount was refused, for the skip message.
    const std::string& refusal() const { return refusal_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string refusal_;
};

}  // namespace lrpm::testing
