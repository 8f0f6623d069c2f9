#pragma once
// File, folder and message dialogs. Asynchronous: each call returns at once
// and its callback runs on the main thread when the user has answered.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lrpm::platform {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots, for example "zip"
};

struct OpenDialogOptions {
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;
};

struct SaveDialogOptions {
    std::string title;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;
};

enum class MessageKind { Info, Warning, Error };

struct MessageOptions {
    std::string title;
    MessageKind kind = MessageKind::Info;
    std::string ok_label;      // empty: the toolkit's own
    std::string cancel_label;  // ask only; empty: the toolkit's own
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen paths; none when cancelled.
    virtual void open(OpenDialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
    virtual void save(SaveDialogOptions options, std::function<void(std::optional<std::string>)> done) = 0;
    virtual void message(std::string text, MessageOptions options, std::function<void()> done) = 0;
    // True for OK, false for cancel or close.
    virtual void ask(std::string text, MessageOptions options, std::function<void(bool)> done) = 0;
};

}  // namespace lrpm::platform
