// The app's first page: it starts the full-trust bridge 300 ms after it has loaded and shows the
// speaker page in its inner frame MarlowUI.
#pragma once

#include "xaml/markup.h"

namespace MarlowApp {

class MainPage final : public soundry::xaml::Page, public soundry::xaml::IComponentConnector {
public:
    static constexpr const char16_t* kTypeName = u"MarlowApp.MainPage";
    static constexpr const char16_t* kSpeakerPage = u"MarlowSyStore.MainPage_SP";
    static constexpr std::chrono::milliseconds kLaunchDelay{300};

    MainPage();
    // The page with its markup loaded (once): what the page registry makes.
    static std::shared_ptr<MainPage> Create();
    winrt::hstring runtime_class_name() const override { return kTypeName; }
    void InitializeComponent();
    void Connect(std::int32_t connectionId, winrt::Windows::Foundation::IInspectable const& target) override;

    winrt::fire_and_forget OnMainPageLoaded(winrt::Windows::Foundation::IInspectable sender,
                                            soundry::xaml::RoutedEventArgs args);
    void OnNavigatedTo(soundry::xaml::NavigationEventArgs const& e) override;
    void OnNavigatedFrom(soundry::xaml::NavigationEventArgs const& e) override;

    std::shared_ptr<soundry::xaml::Grid> ContentGrid;
    std::shared_ptr<soundry::xaml::ScrollViewer> frameScrollContainer;
    std::shared_ptr<soundry::xaml::Grid> GridContent;
    std::shared_ptr<soundry::xaml::Frame> MarlowUI;

private:
    winrt::fire_and_forget NavigateToSpeakerPage();
    bool _contentLoaded = false;
    winrt::event_token loadedToken{};
};

}  // namespace MarlowApp
