/*
 * File access on POSIX calls, built so that a reader of a target sees the old or the new contents
 * and not a half-written file. write_file_atomic and StagedCopy write a temporary beside the
 * target, sync it, then rename it into place; remove_leftover_temporaries clears what an
 * interrupted run left behind. FileWriter writes straight to its path instead. For reading,
 * check_readable_file records a file's identity and size, and ReadableFile::open accepts only that
 * same file later. The remaining functions compare files and examine paths.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "core/step_points.hpp"

namespace lrpm::core {
namespace {

std::atomic<unsigned> temp_counter{0};
constexpr std::string_view kTemporaryInfix = ".tmp-";

// Closes the descriptor on every path out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The source gives up its descriptor, so that only one of the two objects closes it.
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor over: it is no longer closed here.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports the close error (a late write error shows here).
    int close_now() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // A signal interrupted the call before it wrote anything, so the same bytes are tried
            // again. A short write is handled below by dropping only the part that was written.
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            // Without this exit a write that makes no progress would loop forever. Callers build
            // their message from errno, which a zero result does not set.
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A fresh name beside `path` for a temporary file.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    // The temporary has to share the target's folder because rename cannot cross file systems.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // For "a.json", process 12 and counter 3 this gives ".a.json.tmp-12-3". The process id
    // separates processes and the counter separates calls within one. is_leftover_temporary_name
    // parses this form, so the two must change together.
    return folder / ("." + path.filename().string() + std::string(kTemporaryInfix) + std::to_string(::getpid()) + "-" +
                     std::to_string(temp_counter.fetch_add(1)));
}

// Makes a rename in `file`'s folder durable; a failure here does not undo it.
void sync_folder(const std::filesystem::path& file) {
    sync_directory(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The permission bits of what is at `path` now, or -1 when nothing is.
int existing_mode(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

// Renames `temp` to `target` unless something is at the target already.
int rename_without_replacing(const std::filesystem::path& temp, const std::filesystem::path& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only errors that mean the flag or the call is unsupported go on to the fallbacks. Others,
    // such as EEXIST for an occupied target, are the final answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // The file system cannot refuse to replace in one step: a hard link can.
    if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        return 0;
    }
    // (ENOTSUP is EOPNOTSUPP on Linux.)
    if (errno != EPERM && errno != ENOTSUP) return errno;
    struct stat info {};
    // lstat does not follow links, so a dangling symlink at the target also counts as something
    // being there.
    if (::lstat(target.c_str(), &info) == 0) return EEXIST;
    if (::rename(temp.c_str(), target.c_str()) != 0) return errno;
    return 0;
}

}  // namespace

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// Only these two categories carry errno values that strerror can describe; other categories supply
// their own text.
std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path temp = temporary_beside(path);
    // O_EXCL refuses a name that already exists instead of writing into it, and 0600 keeps the
    // contents private until the target's own mode is applied.
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(os_error_text(errno));
    // The error number is passed in, and so read from errno, before unlink has a chance to
    // overwrite it.
    const auto abandon = [&](int error_number) {
        ::unlink(temp.c_str());
        return fail(os_error_text(error_number));
    };
    // The rename puts a new file in the old one's place, so the old permission bits must be copied
    // over or they would be lost. With no old file the mode stays 0600.
    if (const int mode = existing_mode(path); mode >= 0 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        return abandon(errno);
    if (!write_all(fd.get(), contents)) return abandon(errno);
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an empty or partial file.
    if (::fsync(fd.get()) != 0) return abandon(errno);
    if (fd.close_now() != 0) return abandon(errno);
    step_point("atomic write: temporary written");
    // Rename replaces a symlink at `path` itself, not the file it points to. A caller that wants
    // to keep the link has to resolve it with link_target first.
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);
    sync_folder(path);
    return {};
}

// Does the slow part of a copy, leaving a synced temporary that commit only has to rename. If the
// returned object is destroyed without a successful commit, the target stays untouched and the
// temporary is removed.
Result<StagedCopy> StagedCopy::stage(const std::filesystem::path& from, const std::filesystem::path& to) {
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return fail(os_error_text(errno));
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) return fail(os_error_text(errno));
    // A directory can be opened for reading, so it is turned away here, before a temporary is
    // created.
    if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
    const std::filesystem::path temp = temporary_beside(to);
    FileDescriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail(os_error_text(errno));
    StagedCopy staged(temp, to);  // removes the temporary on every failure below
    // The mask keeps only the read, write and execute bits: a source with mode 04755 gives a copy
    // with 0755.
    if (::fchmod(out.get(), info.st_mode & 0777) != 0) return fail(os_error_text(errno));
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (got == 0) break;
        if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))))
            return fail(os_error_text(errno));
    }
    if (::fsync(out.get()) != 0) return fail(os_error_text(errno));
    if (out.close_now() != 0) return fail(os_error_text(errno));
    return staged;
}

StagedCopy::StagedCopy(StagedCopy&& other) noexcept : temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
    // A moved-from path has an unspecified value, so it is emptied explicitly. Otherwise the old
    // object's destructor could unlink the temporary that the new object now owns, for instance
    // when stage returns.
    other.temp_.clear();
}

StagedCopy::~StagedCopy() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status StagedCopy::commit(CopyMode mode) {
    // An empty temp_ means the copy was already committed or moved away, so a second commit fails
    // with ENOENT.
    if (temp_.empty()) return fail(os_error_text(ENOENT));
    step_point("atomic copy: temporary written");
    int error_number = 0;
    if (mode == CopyMode::KeepExisting) {
        error_number = rename_without_replacing(temp_, target_);
    } else {
        // When replacing, the mode of the existing target wins over the source's mode copied by
        // stage. It is set before the rename, so the target never appears with the wrong
        // permissions.
        if (const int kept = existing_mode(target_);
            kept >= 0 && ::chmod(temp_.c_str(), static_cast<mode_t>(kept)) != 0)
            return fail(os_error_text(errno));
        if (::rename(temp_.c_str(), target_.c_str()) != 0) error_number = errno;
    }
    if (error_number != 0) return fail(os_error_text(error_number));
    // From here the temporary's name is gone, so the destructor must not unlink it. On the
    // failures above temp_ stays set and the destructor cleans up.
    temp_.clear();
    sync_folder(target_);
    return {};
}

Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to, CopyMode mode) {
    auto staged = StagedCopy::stage(from, to);
    if (!staged) return fail(staged.error());
    return staged->commit(mode);
}

Result<FileWriter> FileWriter::create(const std::filesystem::path& path) {
    // Writes in place: an existing file is emptied at once and keeps its permissions, as 0600
    // applies to a new file only. O_NOFOLLOW makes the open fail when the last path component is a
    // symlink.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    return FileWriter(fd);
}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return fail(os_error_text(EBADF));
    if (!write_all(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        return fail(os_error_text(errno));
    return {};
}

Status FileWriter::finish() {
    if (fd_ < 0) return fail(os_error_text(EBADF));
    const int synced = ::fsync(fd_);
    // Saved now because close may overwrite errno.
    const int sync_error = errno;
    const int closed = ::close(fd_);
    // Cleared whatever the outcome, so the destructor does not close the number again, and a later
    // write or finish fails with EBADF.
    fd_ = -1;
    if (synced != 0) return fail(os_error_text(sync_error));
    if (closed != 0) return fail(os_error_text(errno));
    return {};
}

void sync_directory(const std::filesystem::path& folder) {
    // Syncing the folder is best effort: a folder that cannot be opened is passed over, since the
    // callers' rename has already taken effect.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool is_leftover_temporary_name(std::string_view name) {
    // "." + target + ".tmp-" + pid + "-" + count, the target's name not empty.
    if (name.size() < 2 || name.front() != '.') return false;
    // Searching from the end allows a target whose own name contains ".tmp-". In
    // ".a.json.tmp-12-3" the infix is at 7 and the numbers are "12-3"; in "..tmp-1-2" it is at 1,
    // which leaves no target name, so that is rejected.
    const std::size_t infix = name.rfind(kTemporaryInfix);
    if (infix == std::string_view::npos || infix < 2) return false;
    const std::string_view numbers = name.substr(infix + kTemporaryInfix.size());
    const std::size_t dash = numbers.find('-');
    return dash != std::string_view::npos && all_digits(numbers.substr(0, dash)) &&
           all_digits(numbers.substr(dash + 1));
}

// The process id in a name is not compared with running processes, so this must not overlap an
// atomic write or a staged copy into the same folder.
void remove_leftover_temporaries(const std::filesystem::path& folder) {
    std::error_code error;
    // Names are collected first and deleted afterwards, so the folder does not change under the
    // iterator.
    std::vector<std::filesystem::path> leftovers;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!is_leftover_temporary_name(it->path().filename().string())) continue;
        std::error_code kind_error;
        if (it->symlink_status(kind_error).type() == std::filesystem::file_type::regular)
            leftovers.push_back(it->path());
    }
    for (const auto& path : leftovers) ::unlink(path.c_str());
}

Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    // Follows up to 40 links: the extra round is the one that finds the end of a chain of 40,
    // while a longer chain or a loop ends in ELOOP.
    for (int links = 0; links <= 40; ++links) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(at, error);
        // Anything that is not a link ends the search, including a missing file, so the target of
        // a dangling link is returned as a path that does not exist.
        if (error || !std::filesystem::is_symlink(status)) return at;
        const auto target = std::filesystem::read_symlink(at, error);
        if (error) return fail(os_error_text(error));
        // A relative target counts from the link's own folder: "/a/l" pointing to "../b/f" gives
        // "/a/../b/f".
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return fail(os_error_text(ELOOP));
}

Result<std::string> read_file(const std::filesystem::path& path) {
    return read_file_prefix(path, std::string().max_size());
}

Result<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t limit) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error_text(errno));
    std::string contents;
    char buffer[65536];
    while (contents.size() < limit) {
        // The request shrinks to what the limit still allows: with a limit of 100000, a full first
        // read of 65536 bytes leaves 34464 for the next.
        const ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - contents.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (got == 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    return contents;
}

namespace {

// Opens `path` for reading without waiting for a writer, and finds what it is.
Result<std::pair<FileDescriptor, struct stat>> open_regular(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail(os_error_text(errno));
    struct stat info {};
    // Asks about the open descriptor, not the path, so the answer describes the very file that
    // will be read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return fail("Not a regular file");
    return std::pair<FileDescriptor, struct stat>(std::move(fd), info);
}

}  // namespace

Result<CheckedFile> check_readable_file(const std::filesystem::path& path) {
    auto opened = open_regular(path);
    if (!opened) return fail(opened.error());
    const struct stat& info = opened->second;
    // The descriptor closes on return. Device and inode together identify the file, which lets
    // ReadableFile::open recognise it again.
    return CheckedFile{path, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                       static_cast<std::uint64_t>(info.st_size)};
}

Result<ReadableFile> ReadableFile::open(const CheckedFile& checked) {
    auto opened = open_regular(checked.path);
    if (!opened) return fail(opened.error());
    const struct stat& info = opened->second;
    // A file renamed over the path has another inode and is refused; one rewritten in place keeps
    // its inode and passes.
    if (static_cast<std::uint64_t>(info.st_dev) != checked.device ||
        static_cast<std::uint64_t>(info.st_ino) != checked.inode)
        return fail("the file changed after it was checked");
    // The checked size is handed on, not the current one, so a file that has grown is still read
    // only up to the size that was checked.
    return ReadableFile(opened->first.release(), checked.size);
}

ReadableFile::~ReadableFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> ReadableFile::read_at(std::uint64_t offset, char* into, std::size_t count) const {
    if (offset >= size_) return std::size_t{0};
    // The subtraction cannot wrap, because offsets at or past the end returned above. With size
    // 100, offset 90 and count 50, 10 bytes are requested.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    for (;;) {
        // pread takes its own offset and leaves the descriptor's position alone, so calls do not
        // depend on each other's order. It may return fewer bytes than asked, which read_all makes
        // up for by looping.
        const ssize_t got = ::pread(fd_, into, count, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

Result<std::string> ReadableFile::read_all() const {
    std::string contents(static_cast<std::size_t>(size_), '\0');
    std::size_t done = 0;
    while (done < contents.size()) {
        auto got = read_at(done, contents.data() + done, contents.size() - done);
        if (!got) return fail(got.error());
        if (*got == 0) break;  // the file shrank since it was checked
        done += *got;
    }
    contents.resize(done);
    return contents;
}

bool same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b) {
    FileDescriptor fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    FileDescriptor fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (fa.get() < 0 || fb.get() < 0) return false;
    struct stat sa {
    }, sb{};
    // Differing sizes settle the question without reading. A file that cannot be opened or
    // examined also gives false, so false does not prove that the contents differ.
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 || sa.st_size != sb.st_size) return false;
    std::vector<char> ba(65536), bb(65536);
    // Reads the whole block or up to the end; false on a read error.
    const auto fill = [](int fd, std::vector<char>& buffer, std::size_t& length) {
        // Filling whole blocks matters because read may return early; comparing single reads could
        // give different lengths for equal files.
        length = 0;
        while (length < buffer.size()) {
            const ssize_t got = ::read(fd, buffer.data() + length, buffer.size() - length);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (got == 0) break;
            length += static_cast<std::size_t>(got);
        }
        return true;
    };
    for (;;) {
        std::size_t la = 0, lb = 0;
        if (!fill(fa.get(), ba, la) || !fill(fb.get(), bb, lb)) return false;
        if (la != lb || std::memcmp(ba.data(), bb.data(), la) != 0) return false;
        // Both files ended together with no difference found; two empty files get here in the
        // first round.
        if (la == 0) return true;
    }
}

Status create_dir_all(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return fail(os_error_text(error));
    return {};
}

bool path_present(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // status follows links, so a dangling symlink counts as absent, as does a path that cannot be
    // examined.
    return !error && status.type() != std::filesystem::file_type::not_found;
}

bool is_existing_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Compares whole components, so "/data/app2" is not inside "/data/app", although its text starts
// the same. The folder counts as inside itself. Links and ".." are not resolved here;
// resolves_inside does that first.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
        ++p;
    }
    return true;
}

bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code ep, ef;
    // weakly_canonical resolves the part of the path that exists and normalises the rest, so a
    // file yet to be created can be tested too.
    const auto resolved_path = std::filesystem::weakly_canonical(path, ep);
    const auto resolved_folder = std::filesystem::weakly_canonical(folder, ef);
    return !ep && !ef && path_inside(resolved_path, resolved_folder);
}

bool has_drive_prefix(std::string_view text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

}  // namespace lrpm::core
