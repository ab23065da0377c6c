#pragma once

#include <functional>

namespace tessalune::shell {

class Window;

// Runs work once, on the UI thread, when an editable field (a text field, a text area, editable
// content) of the window's top document first takes the focus; never if none ever does. A script
// in the bridge's private world (resources/first_edit.js) watches the focus and posts to a
// handler of that world only, so the page cannot call it, only cause it by focusing a field.
void on_first_edit(Window& window, std::move_only_function<void()> work);

} // namespace tessalune::shell
