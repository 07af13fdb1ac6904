// The app side of the bridge's connection in one process: a test app hosting
// "CommunicationService" and a client that connects to it as the bridge does, answering each
// request with what the test scripts.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "hosted_app.h"
#include "win32/clock.h"

namespace app_test {

using namespace winrt;
using namespace winrt::Windows::ApplicationModel;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Foundation::Collections;

using hosted_app::HostApp;
using hosted_app::WritePackage;

// The app and a scripted bridge connected to it.
class ServiceTest : public ::testing::Test, protected hosted_app::HostedApp {
protected:
    void SetUp() override {
        bridge.PackageFamilyName(Package::Current().Id().FamilyName());
        bridge.AppServiceName(u"CommunicationService");
        bridge.RequestReceived([this](auto const&, AppServiceRequestReceivedEventArgs const& e) {
            ValueSet reply;
            bool answer = true;
            {
                std::lock_guard guard(lock);
                received.push_back(e.Request().Message());
                if (replies.empty()) answer = false;
                else {
                    reply = replies.front();
                    replies.erase(replies.begin());
                }
            }
            if (answer && reply) e.Request().SendResponseAsync(reply).get();
        });
        ASSERT_EQ(bridge.OpenAsync().get(), AppServiceConnectionStatus::Success);
        ui.run_until([&] { return static_cast<bool>(app->Connection()); });
    }

    // The next request's answer; a null set sends none.
    void Reply(ValueSet reply) {
        std::lock_guard guard(lock);
        replies.push_back(std::move(reply));
    }
    std::vector<ValueSet> Received() {
        std::lock_guard guard(lock);
        return received;
    }
    // Runs the UI thread until the operation has ended.
    template <class Async>
    void Finish(Async const& op) {
        ui.run_until([&] { return op.Status() != AsyncStatus::Started; });
    }

    AppServiceConnection bridge;
    std::mutex lock;
    std::vector<ValueSet> replies;
    std::vector<ValueSet> received;
};

}  // namespace app_test
