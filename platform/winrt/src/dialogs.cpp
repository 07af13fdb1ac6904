// Message dialogs and their queue.
#include <deque>

#include "dispatcher_core.h"
#include "winrt/dialogs.h"

namespace winrt::Windows::UI::Popups {

// Keeps message dialogs in a first-in, first-out queue, where the front entry counts as shown and
// is answered by code instead of drawn here. ShowAsync copies a dialog's buttons and indices into
// a queue entry and returns the operation that will deliver the chosen command. answer picks a
// button of the front entry, removes the entry, runs the button's handler and completes the
// operation; cancel_all ends every waiting operation as canceled. The queue and each dialog have
// their own lock, and where both are held the queue's is taken first.
struct DialogState {
    std::mutex lock;
    hstring content, title;
    Foundation::Collections::IObservableVector<IUICommand> commands = single_threaded_observable_vector<IUICommand>();
    std::uint32_t default_index = 0;
    // Larger than any real button index, so answer finds no cancel button until one is set.
    std::uint32_t cancel_index = 0xFFFFFFFF;
};

}  // namespace winrt::Windows::UI::Popups

namespace winrt::impl::dialogs {

using namespace Windows::UI::Popups;

namespace {

// One call of ShowAsync. Buttons and indices are fixed at that moment, while title and content are
// still read from the shared dialog.
struct Open {
    std::shared_ptr<DialogState> dialog;
    std::vector<IUICommand> commands;  // as shown (the implicit close button when none)
    std::uint32_t default_index, cancel_index;
    async_source<IUICommand> result;
};

struct Queue {
    std::mutex lock;
    std::deque<std::shared_ptr<Open>> open;  // front: shown
};

Queue& queue() {
    static Queue q;
    return q;
}

}  // namespace

// Lists the dialogs in queue order. Titles and contents are current, but labels come from the
// buttons fixed when the dialog was queued.
std::vector<DialogInfo> list() {
    std::lock_guard guard(queue().lock);
    std::vector<DialogInfo> out;
    for (auto const& o : queue().open) {
        DialogInfo info;
        std::lock_guard dialog(o->dialog->lock);
        info.title = o->dialog->title;
        info.content = o->dialog->content;
        for (auto const& c : o->commands) info.labels.push_back(c.Label());
        // Read before the push below, so it is true for the first entry alone.
        info.shown = out.empty();
        out.push_back(std::move(info));
    }
    return out;
}

// On failure it fills reason, returns false and leaves the dialog in the queue.
bool answer(Key key, hstring const& label, std::string& reason) {
    std::shared_ptr<Open> shown;
    IUICommand chosen;
    {
        std::lock_guard guard(queue().lock);
        if (queue().open.empty()) {
            reason = "no dialog is shown";
            return false;
        }
        shown = queue().open.front();
        const auto& commands = shown->commands;
        if (key == Key::Label) {
            // The loop does not stop at a match, so of two buttons with the same label the later
            // one is chosen.
            for (auto const& c : commands)
                if (c.Label() == label) chosen = c;
            if (!chosen) reason = "the dialog has no button \"" + to_string(label) + "\"";
        } else {
            const auto index = key == Key::Enter ? shown->default_index : shown->cancel_index;
            // The bounds check also covers an unset index: with two buttons, 0xFFFFFFFF is not
            // below 2, so no command is chosen and reason is set.
            if (index < commands.size()) chosen = commands[index];
            else reason = key == Key::Enter ? "the dialog has no default button" : "the dialog has no cancel button";
        }
        if (!chosen) return false;
        queue().open.pop_front();
    }
    // The queue lock is released by now, so the handler may show another dialog. It runs before
    // the operation completes, so whoever awaits the result sees its effects.
    if (auto invoked = chosen.Invoked()) invoked(chosen);
    shown->result.complete(chosen);
    return true;
}

void cancel_all() {
    std::deque<std::shared_ptr<Open>> open;
    {
        std::lock_guard guard(queue().lock);
        // Emptying the queue first lets the cancellations run without the lock, so code they wake
        // can use the queue again.
        open.swap(queue().open);
    }
    for (auto const& o : open) o->result.cancel();
}

}  // namespace winrt::impl::dialogs

namespace winrt::Windows::UI::Popups {

hstring IUICommand::Label() const { return state_ ? state_->label : hstring(); }
UICommandInvokedHandler IUICommand::Invoked() const { return state_ ? state_->invoked : nullptr; }
Foundation::IInspectable IUICommand::Id() const { return state_ ? state_->id : nullptr; }

UICommand::UICommand(hstring label, UICommandInvokedHandler invoked, Foundation::IInspectable id) {
    state_ = std::make_shared<State>(State{std::move(label), std::move(invoked), std::move(id)});
}

MessageDialog::MessageDialog(hstring content, hstring title) : state_(std::make_shared<DialogState>()) {
    state_->content = std::move(content);
    state_->title = std::move(title);
}

hstring MessageDialog::Content() const {
    std::lock_guard guard(state_->lock);
    return state_->content;
}
void MessageDialog::Content(hstring value) const {
    std::lock_guard guard(state_->lock);
    state_->content = std::move(value);
}
hstring MessageDialog::Title() const {
    std::lock_guard guard(state_->lock);
    return state_->title;
}
void MessageDialog::Title(hstring value) const {
    std::lock_guard guard(state_->lock);
    state_->title = std::move(value);
}
Foundation::Collections::IObservableVector<IUICommand> MessageDialog::Commands() const { return state_->commands; }
std::uint32_t MessageDialog::DefaultCommandIndex() const {
    std::lock_guard guard(state_->lock);
    return state_->default_index;
}
void MessageDialog::DefaultCommandIndex(std::uint32_t index) const {
    std::lock_guard guard(state_->lock);
    state_->default_index = index;
}
std::uint32_t MessageDialog::CancelCommandIndex() const {
    std::lock_guard guard(state_->lock);
    return state_->cancel_index;
}
void MessageDialog::CancelCommandIndex(std::uint32_t index) const {
    std::lock_guard guard(state_->lock);
    state_->cancel_index = index;
}

Foundation::IAsyncOperation<IUICommand> MessageDialog::ShowAsync() const {
    if (!impl::DispatcherCore::main()) throw hresult_illegal_method_call(u"A message dialog needs the main view.");
    auto open = std::make_shared<impl::dialogs::Open>();
    open->dialog = state_;
    {
        std::lock_guard guard(state_->lock);
        // A copy: commands added to the dialog later do not appear in this entry.
        open->commands = state_->commands.items();
        open->default_index = state_->default_index;
        open->cancel_index = state_->cancel_index;
    }
    if (open->commands.empty()) {
        // With no commands, a single close button is supplied. Both indices become 0, so Enter and
        // cancel each choose it.
        open->commands.push_back(UICommand(u"閉じる"));
        open->default_index = 0;
        open->cancel_index = 0;
    }
    // Must be taken before open is moved into the queue, after which the pointer is empty.
    auto result = open->result.operation();
    std::lock_guard guard(impl::dialogs::queue().lock);
    impl::dialogs::queue().open.push_back(std::move(open));
    return result;
}

}  // namespace winrt::Windows::UI::Popups
