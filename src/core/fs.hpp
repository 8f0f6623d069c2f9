#pragma once
// File helpers. Whole-file writes that a crash must not destroy go through
// write_file_atomic: the bytes go to a temporary file in the same folder,
// are synchronised to disk and then renamed over the target, so a reader
// sees either the old file or the new one, never a torn one. Copies that
// must not leave a truncated file behind go through copy_file_atomic the
// same way.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace lrpm::core {

// The operating system's text for an error, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

// Replaces `path` with `contents` atomically. The folder must exist. A new
// file is created readable by its owner only; a replaced file keeps its
// permission bits. On failure the target is left as it was and no temporary
// file remains.
Status write_file_atomic(const std::filesystem::path& path, std::string_view contents);

enum class CopyMode {
    KeepExisting,     // fails with "File exists" when anything is at the target
    ReplaceExisting,  // a replaced file keeps its permission bits
};

// Copies `from` to `to` through a synchronised temporary file in the
// target's folder, renamed into place; a new file gets the source's
// permission bits. On failure nothing is left at the target that was not
// there before and no temporary file remains.
Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to, CopyMode mode);

// A copy made but not yet in place: the temporary file beside the target.
// Destroying it without commit() removes the temporary.
class StagedCopy {
public:
    static Result<StagedCopy> stage(const std::filesystem::path& from, const std::filesystem::path& to);
    StagedCopy(StagedCopy&& other) noexcept;
    StagedCopy& operator=(StagedCopy&&) = delete;
    StagedCopy(const StagedCopy&) = delete;
    ~StagedCopy();
    // Moves the copy to the target.
    Status commit(CopyMode mode);
    const std::filesystem::path& temporary() const { return temp_; }

private:
    StagedCopy(std::filesystem::path temp, std::filesystem::path target)
        : temp_(std::move(temp)), target_(std::move(target)) {}
    std::filesystem::path temp_;
    std::filesystem::path target_;
};

// A new file written in pieces: created readable by its owner only (an
// existing file is truncated; a link at the path is refused), and on
// finish() synchronised to disk and closed, so that a late write error (a
// full disk that shows only then) is reported. Failures give the OS text.
class FileWriter {
public:
    static Result<FileWriter> create(const std::filesystem::path& path);
    FileWriter(FileWriter&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileWriter& operator=(FileWriter&&) = delete;
    FileWriter(const FileWriter&) = delete;
    ~FileWriter();
    Status write(std::span<const std::uint8_t> bytes);
    Status finish();

private:
    explicit FileWriter(int fd) : fd_(fd) {}
    int fd_;
};

// Where the chain of symbolic links at `path` ends: `path` itself when it is
// no link, else the file (present or not) that the last link names, a
// relative target taken from its link's folder. What a write through the
// link must replace, so that the link stays. More than 40 links in a row
// fail with the system's text for a loop.
Result<std::filesystem::path> link_target(const std::filesystem::path& path);

// Makes the entries of a folder (files made or renamed in it) durable.
// Failures are ignored: they undo nothing.
void sync_directory(const std::filesystem::path& folder);

// Whether a file name is one of write_file_atomic's and copy_file_atomic's
// temporaries: "." + the target's name + ".tmp-" + process id + "-" + count.
bool is_leftover_temporary_name(std::string_view name);
// Deletes those temporaries from the folder (regular files only, links are
// not followed): what a process ended in the middle of a write left behind.
// Only for a time when nothing writes there (start-up). Failures are ignored.
void remove_leftover_temporaries(const std::filesystem::path& folder);

// The whole file as bytes; failure gives the operating system's text.
Result<std::string> read_file(const std::filesystem::path& path);
// At most the first `limit` bytes of the file: a larger file is not read
// past them (the caller tells it by the size of the answer).
Result<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t limit);

// A regular file as a check found it: its path, which file it was (device
// and inode, so that a later open can tell the same file from another put
// at the path since) and its size then. What an answer carries in place of
// a file's bytes, so that nothing holds them, or the file, until a reader
// takes them.
struct CheckedFile {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    bool operator==(const CheckedFile&) const = default;
};

// Checks that `path` (links followed) opens for reading as a regular file.
// A folder fails with the system's text for reading one, anything else that
// is not a regular file (a pipe, a device: reads that may wait or never
// end) with "Not a regular file"; other failures give the operating
// system's text. The check never waits for a writer.
Result<CheckedFile> check_readable_file(const std::filesystem::path& path);

// A checked file open for reading.
class ReadableFile {
public:
    // Opens the checked file again. Fails with "the file changed after it
    // was checked" when what is at its path now is another file.
    static Result<ReadableFile> open(const CheckedFile& checked);
    ReadableFile(ReadableFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    ReadableFile& operator=(ReadableFile&&) = delete;
    ReadableFile(const ReadableFile&) = delete;
    ~ReadableFile();

    // The size the check found: what a reader delivers at most.
    std::uint64_t size() const { return size_; }
    // Up to `count` bytes at `offset` (none past size()); 0 at the end.
    // Failure gives the operating system's text.
    Result<std::size_t> read_at(std::uint64_t offset, char* into, std::size_t count) const;
    // The bytes from the start, at most size() of them.
    Result<std::string> read_all() const;

private:
    ReadableFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

// Whether both files hold the same bytes (false when either cannot be read).
bool same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b);

// Creates a folder and its missing parents; failure gives the OS text.
Status create_dir_all(const std::filesystem::path& path);

// Whether anything is at the path (links followed): its metadata can be read.
bool path_present(const std::filesystem::path& path);
// Whether the path names a regular file (links followed); never throws.
bool is_existing_file(const std::filesystem::path& path);

// Whether `path` is `folder` or lies below it, comparing the paths
// component by component as given (a trailing separator does not count).
// Paths that came from outside must be resolved first: see resolves_inside.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);
// path_inside on the resolved paths (links followed, "." and ".." removed;
// the parts that do not exist yet are taken as written). False when either
// cannot be resolved.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// A drive such as "C:" at the start of a Windows path text.
bool has_drive_prefix(std::string_view text);

}  // namespace lrpm::core
