// Commands that drive a running app from outside (soundry-sim app COMMAND ...). The app model
// serves suspend, resume, close, dialogs, answer and launched; a component may add its own
// (the element tree's tree, click, ...). Handlers run on the app's UI thread.
#pragma once

#include <string>
#include <vector>

#include "winrt/async.h"

namespace winrt::impl {

struct ControlResult {
    int exit_code = 0;  // 0 done, 1 failed, 2 usage
    std::string out;
    std::string err;
};

using ControlHandler = std::function<Windows::Foundation::IAsyncOperation<ControlResult>(std::vector<std::string> const& args)>;

// Adds a command (false when the name is taken).
bool register_app_command(std::string name, ControlHandler handler);

// Sends a command line to a running app of the machine: the one whose package family name or
// process id is `app`, or the only one when `app` is empty.
ControlResult send_app_command(std::string const& app, std::vector<std::string> const& args);

struct RunningAppRecord {
    pid_t pid = 0;
    std::string family, app_id, state;
};
// The apps running on the machine.
std::vector<RunningAppRecord> running_apps();

}  // namespace winrt::impl
