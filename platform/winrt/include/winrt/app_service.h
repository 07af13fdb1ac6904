// App services: a connection between a client and a service hosted in a running app.
//
// One contract, two transports: a client in the app's own process is linked in-process; any
// other reaches the app over its socket in the machine root. Either way:
//   - OpenAsync finds the running app of PackageFamilyName and its declared service
//     AppServiceName (no running app: AppUnavailable; no such service: AppServiceUnavailable);
//   - SendMessageAsync has written its message before it first suspends, so a message sent
//     just before its sender closes (or exits) still arrives;
//   - RequestReceived runs on platform threads, several at once when messages overlap; the
//     response completes with Success once the receiver's SendResponseAsync has answered, and
//     with Failure when the request completes without a response (handler returned, every
//     deferral completed), when no response comes within kResponseTimeout, or when the
//     connection closes first;
//   - a second SendResponseAsync is refused (Failure), as is one on a closed connection;
//   - ServiceClosed tells one end that the other closed, exited or broke the protocol.
#pragma once

#include "winrt/async.h"
#include "winrt/values.h"

namespace winrt::impl {
class ConnectionCore;
struct RequestCore;
}  // namespace winrt::impl

namespace winrt::Windows::ApplicationModel::AppService {

enum class AppServiceConnectionStatus : std::int32_t {
    Success = 0,
    AppNotInstalled = 1,
    AppUnavailable = 2,
    AppServiceUnavailable = 3,
    Unknown = 4,
};

enum class AppServiceResponseStatus : std::int32_t {
    Success = 0,
    Failure = 1,
    ResourceLimitsExceeded = 2,
    Unknown = 3,
    MessageSizeTooLarge = 5,
};

enum class AppServiceClosedStatus : std::int32_t { Completed = 0, Canceled = 1, ResourceLimitsExceeded = 2, Unknown = 3 };

// How long a sent message waits for its response.
inline constexpr std::chrono::seconds kResponseTimeout{30};

class AppServiceResponse {
public:
    AppServiceResponse(AppServiceResponseStatus status, Foundation::Collections::ValueSet message)
        : status_(status), message_(std::move(message)) {}
    AppServiceResponseStatus Status() const noexcept { return status_; }
    // The response's values (empty unless Success).
    Foundation::Collections::ValueSet const& Message() const noexcept { return message_; }

private:
    AppServiceResponseStatus status_;
    Foundation::Collections::ValueSet message_;
};

class AppServiceDeferral {
public:
    explicit AppServiceDeferral(std::shared_ptr<impl::RequestCore> request) : request_(std::move(request)) {}
    void Complete();  // once; later calls do nothing

private:
    std::shared_ptr<impl::RequestCore> request_;
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

class AppServiceRequest {
public:
    explicit AppServiceRequest(std::shared_ptr<impl::RequestCore> request) : request_(std::move(request)) {}
    Foundation::Collections::ValueSet Message() const;
    // The one response: Success once written; Failure for a second one, for one after the
    // request completed, or on a closed connection; MessageSizeTooLarge beyond the limit.
    Foundation::IAsyncOperation<AppServiceResponseStatus> SendResponseAsync(Foundation::Collections::ValueSet const& message) const;

private:
    std::shared_ptr<impl::RequestCore> request_;
};

class AppServiceRequestReceivedEventArgs {
public:
    explicit AppServiceRequestReceivedEventArgs(std::shared_ptr<impl::RequestCore> request) : request_(std::move(request)) {}
    AppServiceRequest Request() const { return AppServiceRequest(request_); }
    // The request stays open until every deferral taken is completed.
    AppServiceDeferral GetDeferral() const;

private:
    std::shared_ptr<impl::RequestCore> request_;
};

class AppServiceClosedEventArgs {
public:
    explicit AppServiceClosedEventArgs(AppServiceClosedStatus status) : status_(status) {}
    AppServiceClosedStatus Status() const noexcept { return status_; }

private:
    AppServiceClosedStatus status_;
};

class AppServiceConnection {
public:
    AppServiceConnection();  // a new client connection
    AppServiceConnection(std::nullptr_t) {}
    explicit AppServiceConnection(std::shared_ptr<impl::ConnectionCore> core) : core_(std::move(core)) {}
    explicit operator bool() const noexcept { return core_ != nullptr; }

    hstring PackageFamilyName() const;
    void PackageFamilyName(hstring const& value) const;  // before OpenAsync (else invalid operation)
    hstring AppServiceName() const;
    void AppServiceName(hstring const& value) const;

    // Once per connection (a second call is an invalid operation).
    Foundation::IAsyncOperation<AppServiceConnectionStatus> OpenAsync() const;
    // On an open connection (before OpenAsync has succeeded: invalid operation; after Close:
    // closed). A peer that has gone answers Failure at once.
    Foundation::IAsyncOperation<AppServiceResponse> SendMessageAsync(Foundation::Collections::ValueSet const& message) const;

    event_token RequestReceived(std::function<void(AppServiceConnection const&, AppServiceRequestReceivedEventArgs const&)> handler) const;
    void RequestReceived(event_token token) const;
    event_token ServiceClosed(std::function<void(AppServiceConnection const&, AppServiceClosedEventArgs const&)> handler) const;
    void ServiceClosed(event_token token) const;

    // Closes this end (Dispose); responses still awaited complete with Failure.
    void Close() const;

    std::shared_ptr<impl::ConnectionCore> const& core() const noexcept { return core_; }
    friend bool operator==(AppServiceConnection const&, AppServiceConnection const&) = default;

private:
    impl::ConnectionCore& checked() const;
    std::shared_ptr<impl::ConnectionCore> core_;
};

// What an app-service background activation carries.
class AppServiceTriggerDetails {
public:
    AppServiceTriggerDetails(AppService::AppServiceConnection connection, hstring name, hstring caller)
        : connection_(std::move(connection)), name_(std::move(name)), caller_(std::move(caller)) {}
    AppService::AppServiceConnection AppServiceConnection() const { return connection_; }
    hstring const& Name() const noexcept { return name_; }
    // The family name of the package whose launch started the caller; empty for a process
    // that no package launched.
    hstring const& CallerPackageFamilyName() const noexcept { return caller_; }

private:
    AppService::AppServiceConnection connection_;
    hstring name_;
    hstring caller_;
};

}  // namespace winrt::Windows::ApplicationModel::AppService

namespace winrt::impl::testing_hooks {
// With false, a client reaches an app of its own process over the socket too (to run the same
// contract over both transports).
void set_local_app_transport(bool enabled);
}  // namespace winrt::impl::testing_hooks
