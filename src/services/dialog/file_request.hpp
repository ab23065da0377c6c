#pragma once

#include "bridge/file_dialog.hpp"
#include "runtime/answer_once.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::services {

// The chosen items, or an empty list for a cancel. Dropped unanswered (the dialog or the portal
// gone), it answers a cancel.
using ChosenAnswer = AnswerOnce<std::vector<bridge::ChosenItem>>;

// One open or save dialog as asked, whichever chooser shows it, and where its answer goes.
struct FileRequest {
    bool save = false;
    std::optional<std::string> title;
    std::optional<std::string> start_directory;
    // The proposed name; save dialogs only.
    std::optional<std::string> file_name;
    std::vector<bridge::FileFilter> filters;
    // Open dialogs only.
    bridge::PickTarget target = bridge::PickTarget::Files;
    bridge::PickCount count = bridge::PickCount::One;
    ChosenAnswer done;
};

// The case-insensitive glob pattern of an extension: "png" → "*.[pP][nN][gG]", "*" → "*".
std::string extension_pattern(std::string_view extension);

} // namespace tessalune::services
