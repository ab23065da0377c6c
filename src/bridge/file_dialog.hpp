#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessalune::bridge {

// A named group of file-name extensions ("png", or "*" for every file).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

enum class PickTarget { Files, Directory };
enum class PickCount { One, Many };

struct OpenDialogOptions {
    std::optional<std::string> title;
    // A directory to start in; the desktop picks one when it is not set.
    std::optional<std::string> start_directory;
    std::vector<FileFilter> filters;
    PickTarget target = PickTarget::Files;
    PickCount count = PickCount::One;
};

struct SaveDialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> start_directory;
    // The file name proposed in the dialog.
    std::optional<std::string> file_name;
    std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, YesNo };

struct MessageDialogOptions {
    std::string message;
    std::optional<std::string> title;
    MessageKind kind = MessageKind::Info;
    MessageButtons buttons = MessageButtons::Ok;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

// What a file dialog hands back for one chosen item: a local path as the file system spells
// it (bytes, not necessarily UTF-8), or a URI when the dialog only had one.
struct LocalPath {
    std::string bytes;
};
struct ChosenUri {
    std::string uri;
};
using ChosenItem = std::variant<LocalPath, ChosenUri>;

// The desktop's file and message dialogs. Every method must be called on the UI thread and
// returns at once; done runs later on the UI thread, exactly once. An empty list or nullopt
// means the user cancelled.
class FileDialog {
public:
    using ChosenFn = std::move_only_function<void(std::vector<ChosenItem>)>;
    using ConfirmFn = std::move_only_function<void(bool)>;

    virtual ~FileDialog() = default;
    virtual void open(OpenDialogOptions options, ChosenFn done) = 0;
    virtual void save(SaveDialogOptions options, ChosenFn done) = 0;
    // done(true) when the user confirmed (OK or Yes), false otherwise.
    virtual void message(MessageDialogOptions options, ConfirmFn done) = 0;
};

// The text of a chosen item as the page receives it: a local path with every byte sequence
// that is not valid UTF-8 replaced by U+FFFD; a file URI with an empty host or "localhost",
// percent-decoded, likewise; nullopt for any other URI, which the page cannot open as a path.
std::optional<std::string> chosen_path_text(const ChosenItem& item);

} // namespace tessalune::bridge
