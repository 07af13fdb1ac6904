// A second process for the app-service tests:
//   winrt_test_peer send [FAMILY SERVICE]   opens the service, sends one message and exits at once
//   winrt_test_peer ask [FAMILY SERVICE]    opens it, sends one message, prints the response status
// Without FAMILY and SERVICE it takes its own package's family and the service "PingPong".
#include <unistd.h>

#include <cstdio>
#include <string>

#include "winrt/app_service.h"
#include "winrt/package.h"

using namespace winrt;
using namespace winrt::Windows::ApplicationModel::AppService;

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) return 2;
    const std::string mode = argv[1];
    try {
        AppServiceConnection connection;
        connection.PackageFamilyName(argc == 4 ? to_hstring(argv[2]) : Windows::ApplicationModel::Package::Current().Id().FamilyName());
        connection.AppServiceName(argc == 4 ? to_hstring(argv[3]) : hstring(u"PingPong"));
        const auto status = connection.OpenAsync().get();
        if (status != AppServiceConnectionStatus::Success) {
            std::printf("open %d\n", static_cast<int>(status));
            return 1;
        }
        Windows::Foundation::Collections::ValueSet message;
        message.Insert(u"last", box_value(u"bye"));
        if (mode == "send") {
            connection.SendMessageAsync(message);  // written before it returns
            std::fflush(stdout);
            ::_exit(0);                            // no goodbye: the process just ends
        }
        const auto response = connection.SendMessageAsync(message).get();
        std::printf("response %d\n", static_cast<int>(response.Status()));
        return 0;
    } catch (hresult_error const& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
}
