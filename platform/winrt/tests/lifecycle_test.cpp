// The app's lifecycle, packages and launches, message dialogs and the launcher.
#include <fstream>
#include <future>
#include <thread>

#include "app_fixture.h"
#include "winrt/dialogs.h"
#include "winrt/timing.h"

namespace {

using namespace fixture;
using winrt::Windows::ApplicationModel::Activation::ApplicationExecutionState;
using winrt::Windows::Foundation::AsyncStatus;
using winrt::Windows::Foundation::IAsyncAction;
using winrt::Windows::Foundation::Uri;
using winrt::Windows::System::Launcher;
using namespace winrt::Windows::UI::Popups;

// The manifest's initializer uses root, so root must stay declared before it. The package files
// are in place before a test starts an app from them.
class Lifecycle : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    std::filesystem::path manifest = write_package(root.path());
    winrt::testing::UiThread ui;
};

TEST_F(Lifecycle, ClosingRunsItsStepsInOrderAndWaitsForTheDeferrals) {
    // The factory hands out this same shared object, so the test can inspect and steer the app
    // while it runs and after it has closed.
    auto app = std::make_shared<TestApp>();
    winrt::testing::RunningApp running(ui, manifest, [&] { return app; });
    auto window = winrt::Windows::UI::Core::CoreWindow::GetForCurrentThread();
    window.Activate();
    window.VisibilityChanged([&](auto const&, auto const& e) {
        std::lock_guard guard(app->lock);
        app->log.push_back(e.Visible() ? "shown" : "hidden");
    });
    // Keeping the deferral beyond the handler holds the suspension open until the releaser
    // completes it.
    std::optional<SuspendingDeferral> suspending;
    app->Suspending([&](auto const&, SuspendingEventArgs const& e) {
        suspending = e.SuspendingOperation().GetDeferral();
        std::lock_guard guard(app->lock);
        app->log.push_back("suspending");
    });
    // The app under test also acts as the client: it opens the service in its own package, which
    // gives it the background task that closing must cancel.
    AppServiceConnection client;
    client.PackageFamilyName(Package::Current().Id().FamilyName());
    client.AppServiceName(u"PingPong");
    ASSERT_EQ(client.OpenAsync().get(), AppServiceConnectionStatus::Success);
    // The open can succeed before the activation is recorded, and activations[0] is used below, so
    // the test waits for it.
    ui.run_until([&] { return app->count_activations() == 1; });
    // Atomic, so that the handler may run on a different thread from the one polling the flag.
    std::atomic<bool> client_told{false};
    client.ServiceClosed([&](auto&&, auto&&) { client_told = true; });

    auto dialog = MessageDialog(u"waiting").ShowAsync();
    dialog.Completed([&](auto const&, AsyncStatus status) {
        std::lock_guard guard(app->lock);
        app->log.push_back(status == AsyncStatus::Canceled ? "dialog canceled" : "dialog answered");
    });
    // The app lets its task go when it is cancelled, and its suspension a little later.
    app->activations[0].connection.ServiceClosed([](auto&&, auto&&) {});
    {
        // Drops what launching and activation logged, so that the final comparison covers the
        // close alone. The inner scope frees the lock before the close, whose handlers take it
        // too.
        std::lock_guard guard(app->lock);
        app->log.clear();
    }
    std::optional<winrt::impl::ControlResult> result;

    // Complete both deferrals once the task has heard it is cancelled.
    std::thread releaser([&] {
        for (;;) {
            {
                std::lock_guard guard(app->lock);
                if (!app->cancellations.empty()) break;
            }
            std::this_thread::yield();
        }
        // The completions are posted to the UI thread, so control() has to keep running the queue
        // while it waits for the close; otherwise the deferrals would never complete.
        ui.dispatcher().RunAsync(winrt::Windows::UI::Core::CoreDispatcherPriority::Normal, [&] {
            suspending->Complete();
            std::lock_guard guard(app->lock);
            app->activations[0].deferral->Complete();
        });
    });
    result = running.control({"close"});
    releaser.join();
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->out, "closed\n");
    EXPECT_TRUE(running.finished());
    {
        std::lock_guard guard(app->lock);
        // The window is hidden before the app is told to suspend, the task is canceled next, and
        // the open dialog goes last.
        const std::vector<std::string> order = {"hidden", "suspending", "canceled 1", "dialog canceled"};
        EXPECT_EQ(app->log, order);
    }
    // The client's notice is no part of the order checked above and may come after the close has
    // returned.
    ui.run_until([&] { return client_told.load(); });
}

TEST_F(Lifecycle, ClosingIsBoundedWhenADeferralNeverCompletes) {
    auto app = std::make_shared<TestApp>();
    winrt::testing::RunningApp running(ui, manifest, [&] { return app; });
    std::optional<SuspendingDeferral> never;
    // The deferral is stored and left uncompleted, so only the time limit can end the close.
    app->Suspending([&](auto const&, SuspendingEventArgs const& e) { never = e.SuspendingOperation().GetDeferral(); });
    // Installed once the app is running, so the limit elapses only through the advance calls
    // below.
    win32::clock::VirtualClockScope virtual_time;
    std::optional<winrt::impl::ControlResult> result;
    // Sent from another thread because the command does not return until the app has closed, and
    // this thread is needed to run the queue and move the clock.
    std::thread command([&] { result = winrt::impl::send_app_command("", {"close"}); });
    ui.run_until([&] { return never.has_value(); });
    // One millisecond short of the limit the close must still be pending; the next millisecond
    // reaches it.
    ui.advance(winrt::Windows::UI::Xaml::kCloseBound - std::chrono::milliseconds(1));
    EXPECT_FALSE(result.has_value());
    ui.advance(std::chrono::milliseconds(1));
    ui.run_until([&] { return running.finished(); });
    // Joining first makes the result the command thread wrote ready to read.
    command.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->out, "closed\n");
}

// A task of another trigger has no app-service details; it ends when its deferral completes,
// and closing the app cancels it.
TEST_F(Lifecycle, ATaskOfAnotherTriggerHasNoAppServiceDetails) {
    struct OtherTriggerApp : winrt::Windows::UI::Xaml::Application {
        std::atomic<int> activations{0};
        // Both start as true, so a false later shows that the activation really assigned them.
        bool had_details = true, had_trigger = true;
        std::optional<BackgroundTaskDeferral> deferral;
        std::vector<BackgroundTaskCancellationReason> cancellations;
        void OnBackgroundActivated(winrt::Windows::ApplicationModel::Activation::BackgroundActivatedEventArgs const& args) override {
            auto task = args.TaskInstance();
            had_details = task.AppServiceTriggerDetails().has_value();
            had_trigger = static_cast<bool>(task.TriggerDetails());
            deferral = task.GetDeferral();
            // Completing the deferral inside the handler is what lets a canceled task end, and
            // with it the close.
            task.Canceled([this](auto const&, BackgroundTaskCancellationReason reason) {
                cancellations.push_back(reason);
                deferral->Complete();
            });
            // Counted last: a test that waits for the count then finds the other fields filled in.
            ++activations;
        }
    };
    auto app = std::make_shared<OtherTriggerApp>();
    winrt::testing::RunningApp running(ui, manifest, [&] { return app; });

    const auto first = running.start_background_task();
    ui.run_until([&] { return app->activations == 1; });
    EXPECT_FALSE(app->had_details);
    EXPECT_FALSE(app->had_trigger);
    // Lets everything queued run first, so a task that ended without waiting for its deferral
    // would show up here.
    ui.run_until_idle();
    EXPECT_EQ(first.Status(), AsyncStatus::Started);  // the deferral holds it
    app->deferral->Complete();
    EXPECT_EQ(first.Status(), AsyncStatus::Completed);
    // A task that ends by itself reports no cancellation, so the single Terminating entry checked
    // below belongs to the second task.
    EXPECT_TRUE(app->cancellations.empty());

    // The second activation replaces the stored deferral. Closing cancels this task, its handler
    // completes the deferral, and the action ends as Completed, not Canceled.
    const auto second = running.start_background_task();
    ui.run_until([&] { return app->activations == 2; });
    EXPECT_EQ(running.control({"close"}).exit_code, 0);
    EXPECT_EQ(app->cancellations, std::vector<BackgroundTaskCancellationReason>{BackgroundTaskCancellationReason::Terminating});
    EXPECT_EQ(second.Status(), AsyncStatus::Completed);
    EXPECT_THROW(running.start_background_task(), winrt::hresult_illegal_method_call);
}

TEST_F(Lifecycle, TheLaunchKnowsHowThePackageLastEnded) {
    {
        auto first = std::make_shared<TestApp>();
        winrt::testing::RunningApp running(ui, manifest, [&] { return first; });
        EXPECT_EQ(first->launched_previous, ApplicationExecutionState::NotRunning);
        EXPECT_EQ(running.control({"suspend"}).out, "suspended\n");
        const auto apps = winrt::impl::running_apps();
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(apps[0].state, "suspended");
        EXPECT_EQ(running.control({"resume"}).out, "resumed\n");
        EXPECT_EQ(running.control({"close"}).exit_code, 0);
    }
    auto second = std::make_shared<TestApp>();
    winrt::testing::RunningApp running(ui, manifest, [&] { return second; });
    EXPECT_EQ(second->launched_previous, ApplicationExecutionState::ClosedByUser);
}

TEST_F(Lifecycle, DialogsAreAnsweredByLabelEnterOrEscape) {
    auto app = std::make_shared<TestApp>();
    winrt::testing::RunningApp running(ui, manifest, [&] { return app; });
    struct Case {
        std::vector<const char16_t*> labels;
        std::uint32_t default_index, cancel_index;
        std::string answer;
        std::string chosen;  // empty: refused
    };
    // With default 1 and cancel 0, Enter picks いいえ and Escape picks はい. A dialog without commands
    // offers 閉じる alone, which the label, Enter and Escape all choose. Without a cancel command
    // Escape is refused when there are two labels, and a default index of 3 with one label makes
    // Enter refused.
    const std::vector<Case> cases = {
        {{}, 0, 0xFFFFFFFF, "閉じる", "閉じる"},
        {{}, 0, 0xFFFFFFFF, "--enter", "閉じる"},
        {{}, 0, 0xFFFFFFFF, "--escape", "閉じる"},
        {{u"はい", u"いいえ"}, 1, 0, "--enter", "いいえ"},
        {{u"はい", u"いいえ"}, 1, 0, "--escape", "はい"},
        {{u"はい", u"いいえ"}, 0, 0xFFFFFFFF, "はい", "はい"},
        {{u"はい", u"いいえ"}, 0, 0xFFFFFFFF, "--escape", ""},
        {{u"はい", u"いいえ"}, 0, 0xFFFFFFFF, "Cancel", ""},
        {{u"OK"}, 3, 0xFFFFFFFF, "--enter", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        MessageDialog dialog(u"本文\n二行目", u"タイトル");
        // The command handlers write here by reference, so it must live until the dialog is
        // answered or canceled at the end of the round.
        std::vector<std::string> invoked;
        for (auto* label : c.labels)
            dialog.Commands().Append(UICommand(label, [&](IUICommand const& command) { invoked.push_back(to_string(command.Label())); }));
        dialog.DefaultCommandIndex(c.default_index);
        dialog.CancelCommandIndex(c.cancel_index);
        auto shown = dialog.ShowAsync();
        const auto result = running.control({"answer", c.answer});
        if (c.chosen.empty()) {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(shown.Status(), AsyncStatus::Started);
            // A refused answer leaves the dialog open, and the next case's dialog would then wait
            // behind it.
            winrt::impl::dialogs::cancel_all();
            continue;
        }
        EXPECT_EQ(result.exit_code, 0);
        ASSERT_EQ(shown.Status(), AsyncStatus::Completed);
        EXPECT_EQ(to_string(shown.GetResults().Label()), c.chosen);
        // The dialog without commands has no handler that could record a call, so only the others
        // are checked.
        if (!c.labels.empty()) EXPECT_EQ(invoked, std::vector<std::string>{c.chosen});
    }
}

TEST_F(Lifecycle, OneDialogIsShownAtATimeAndTheOthersWait) {
    auto app = std::make_shared<TestApp>();
    winrt::testing::RunningApp running(ui, manifest, [&] { return app; });
    // With no dialog open there is nothing to answer, and the command fails.
    EXPECT_EQ(running.control({"answer", "--enter"}).exit_code, 1);
    auto first = MessageDialog(u"一つ目", u"エラーメッセージ").ShowAsync();
    auto second = MessageDialog(u"二つ目").ShowAsync();
    // Each line holds the state, title, text and labels, separated by tabs. The second dialog has
    // no title, hence the two tabs in a row.
    EXPECT_EQ(running.control({"dialogs"}).out, "shown\tエラーメッセージ\t一つ目\t閉じる\nwaiting\t\t二つ目\t閉じる\n");
    EXPECT_EQ(running.control({"answer", "--enter"}).exit_code, 0);
    EXPECT_EQ(first.Status(), AsyncStatus::Completed);
    // One answer settles only the dialog that is shown; the waiting one then takes its place,
    // still unanswered.
    EXPECT_EQ(second.Status(), AsyncStatus::Started);
    EXPECT_EQ(running.control({"dialogs"}).out, "shown\t\t二つ目\t閉じる\n");
    EXPECT_EQ(running.control({"answer", "閉じる"}).exit_code, 0);
    EXPECT_EQ(running.control({"dialogs"}).out, "");
}

TEST_F(Lifecycle, TheLauncherRecordsEveryUri) {
    auto app = std::make_shared<TestApp>();
    winrt::testing::RunningApp running(ui, manifest, [&] { return app; });
    EXPECT_TRUE(Launcher::LaunchUriAsync(Uri(u"ms-settings:privacy-microphone")).get());
    // A launch that reports false is recorded all the same, as the list below shows.
    EXPECT_FALSE(Launcher::LaunchUriAsync(Uri(u"https://example.com/")).get());
    const auto out = running.control({"launched"}).out;  // full-trust launches of this process follow
    // rfind with position 0 can match only at the start, so this checks a prefix and accepts
    // further lines after it.
    EXPECT_EQ(out.rfind("uri ms-settings:privacy-microphone\nuri https://example.com/\n", 0), 0u) << out;
}

TEST_F(Lifecycle, UnknownCommandsAreUsageErrors) {
    auto app = std::make_shared<TestApp>();
    winrt::testing::RunningApp running(ui, manifest, [&] { return app; });
    // Exit code 2 marks a malformed command, whereas a refused answer to a dialog gives 1. The
    // next line shows that a surplus argument counts as malformed too.
    EXPECT_EQ(running.control({"fly"}).exit_code, 2);
    EXPECT_EQ(running.control({"suspend", "now"}).exit_code, 2);
    // The same commands come over the app's socket.
    const auto over_socket = [&] {
        auto r = std::async(std::launch::async, [] { return winrt::impl::send_app_command("", {"launched"}); });
        // Polls with a zero wait so that the UI thread keeps running its queue while the other
        // thread waits for the app's reply.
        ui.run_until([&] { return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return r.get();
    }();
    EXPECT_EQ(over_socket.exit_code, 0);
}

// ---- Packages and the full-trust launcher -------------------------------------------------------

TEST(Packages, ThePublisherIdIsTheOneWindowsForms) {
    // The id depends on the publisher string alone, so one known pair pins the calculation. The
    // string must stay exactly as written, spaces after the commas included.
    EXPECT_EQ(winrt::impl::publisher_id(u"CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US"),
              u"8wekyb3d8bbwe");
}

TEST(Packages, BadManifestsAreRefusedWithTheirReason) {
    win32::testing::TempMachineRoot root;
    struct Case {
        const char* text;
        // Part of the expected message, not the whole of it.
        const char* reason;
    };
    // Each row breaks one requirement. An executable is refused both when it climbs out with ../
    // and when its path is absolute, and a service name may appear only once.
    const Case cases[] = {
        {"<Package>", "not well-formed"},
        {"<Other/>", "no <Package>"},
        {"<Package><Application Id='A' Executable='a'/></Package>", "no <Identity>"},
        {"<Package><Identity Name='x' Publisher='CN=a'/><Application Id='A' Executable='a'/></Package>", "Identity Name"},
        {"<Package><Identity Name='Soundry.X'/><Application Id='A' Executable='a'/></Package>", "no Publisher"},
        {"<Package><Identity Name='Soundry.X' Publisher='CN=a'/><Application Id='A' Executable='../a'/></Package>", "inside the package"},
        {"<Package><Identity Name='Soundry.X' Publisher='CN=a'/><Application Id='A' Executable='/bin/sh'/></Package>", "inside the package"},
        {"<Package><Identity Name='Soundry.X' Publisher='CN=a'/><Application Id='A' Executable='a'><AppService Name='S'/><AppService Name='S'/></Application></Package>", "twice"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = root.path() / "package.xml";
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the manifest is read; each row overwrites the last.
        std::ofstream(path, std::ios::trunc) << c.text;
        try {
            winrt::impl::read_manifest(path);
            // Reached only if the manifest was accepted. An exception of another type passes the
            // catch below and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (hresult_invalid_argument const& e) {
            EXPECT_NE(to_string(e.message()).find(c.reason), std::string::npos) << e.what();
            // The message has to name the file as well as the reason.
            EXPECT_NE(to_string(e.message()).find("package.xml"), std::string::npos);
        }
    }
}

TEST(Packages, TheFullTrustLaunchFailsWhenItCannotStart) {
    win32::testing::TempMachineRoot root;
    const auto manifest = write_package(root.path());
    // The manifest stays valid and only the peer file goes, so the failure comes from the launch
    // and not from reading the package.
    std::filesystem::remove(manifest.parent_path() / "peer");
    winrt::impl::testing_hooks::use_manifest(manifest);
    EXPECT_THROW(FullTrustProcessLauncher::LaunchFullTrustProcessForCurrentAppAsync().get(), hresult_not_found);
    // Clears the manifest set above. From here the process has no current package, so asking for
    // it and launching from it both fail.
    winrt::impl::testing_hooks::use_manifest({});
    EXPECT_THROW(Package::Current(), hresult_error);
    EXPECT_THROW(FullTrustProcessLauncher::LaunchFullTrustProcessForCurrentAppAsync().get(), hresult_error);
}

}  // namespace
