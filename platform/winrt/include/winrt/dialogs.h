// Message dialogs. One is shown at a time over the main view; others wait in order. The user
// (a test, or soundry-sim app answer) answers the shown one by a command's label, by Enter
// (the default command) or by Escape (the cancel command); ShowAsync then completes with the
// command, after its Invoked handler has run on the UI thread.
#pragma once

#include "winrt/async.h"
#include "winrt/values.h"

namespace winrt::Windows::UI::Popups {

class IUICommand;
using UICommandInvokedHandler = std::function<void(IUICommand const&)>;

class IUICommand {
public:
    IUICommand() = default;
    IUICommand(std::nullptr_t) {}
    explicit operator bool() const noexcept { return state_ != nullptr; }
    hstring Label() const;
    UICommandInvokedHandler Invoked() const;
    Foundation::IInspectable Id() const;
    friend bool operator==(IUICommand const&, IUICommand const&) = default;

protected:
    struct State {
        hstring label;
        UICommandInvokedHandler invoked;
        Foundation::IInspectable id;
    };
    std::shared_ptr<State> state_;
};

class UICommand : public IUICommand {
public:
    explicit UICommand(hstring label, UICommandInvokedHandler invoked = nullptr, Foundation::IInspectable id = nullptr);
};

class MessageDialog {
public:
    explicit MessageDialog(hstring content, hstring title = {});
    hstring Content() const;
    void Content(hstring value) const;
    hstring Title() const;
    void Title(hstring value) const;
    // The buttons; none gives one "閉じる" button.
    Foundation::Collections::IObservableVector<IUICommand> Commands() const;
    std::uint32_t DefaultCommandIndex() const;
    void DefaultCommandIndex(std::uint32_t index) const;
    // Escape answers with this command; none (0xFFFFFFFF, the default) leaves Escape unanswered.
    std::uint32_t CancelCommandIndex() const;
    void CancelCommandIndex(std::uint32_t index) const;
    // Shows the dialog (or queues it behind the one shown) and completes with the command the
    // user chose; canceled when the app closes first. Needs a main view.
    Foundation::IAsyncOperation<IUICommand> ShowAsync() const;

private:
    std::shared_ptr<struct DialogState> state_;
};

}  // namespace winrt::Windows::UI::Popups

namespace winrt::impl::dialogs {

struct DialogInfo {
    hstring title, content;
    std::vector<hstring> labels;
    bool shown = false;  // else waiting
};
// The shown dialog first, then the waiting ones.
std::vector<DialogInfo> list();
// How the user answers.
enum class Key { Label, Enter, Escape };
// Answers the shown dialog; false (with a reason) when there is none or the answer fits none
// of its commands. Runs the command's handler on the calling (UI) thread.
bool answer(Key key, hstring const& label, std::string& reason);
// Cancels every dialog (the app closes).
void cancel_all();

}  // namespace winrt::impl::dialogs
