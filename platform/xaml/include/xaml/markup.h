// The markup loader: the app's subset of XAML on RapidXml.
//
// Default and x: namespaces (d: and mc: are ignored), attribute and property-element syntax,
// attached properties (Grid.Row, Canvas.Left, VisualStateManager.VisualStateGroups), x:Name,
// x:Key, x:Class (checked against the instance) and event attributes (recorded on the object;
// the code-behind subscribes in Connect). Connection ids go to every named object and every
// object with an event attribute, in document order, 1 the root.
//
// An unknown element, property or value is a MarkupError naming the file and line; nothing
// of a failed load is shown (the instance keeps no content).
#pragma once

#include <filesystem>

#include "xaml/xaml.h"

namespace soundry::xaml {

class MarkupError : public winrt::hresult_error {
public:
    MarkupError(std::string const& file, int line, std::string const& what);
    std::string const& file() const noexcept { return file_; }
    int line() const noexcept { return line_; }

private:
    std::string file_;
    int line_;
};

// What the code-behind of a page or dialog implements.
class IComponentConnector {
public:
    virtual ~IComponentConnector() = default;
    virtual void Connect(std::int32_t connection_id, IInspectable const& target) = 0;
    // The pages use no compiled bindings: null.
    virtual IInspectable GetBindingConnector(std::int32_t connection_id, IInspectable const& target) { return nullptr; }
};

// Builds the markup at `uri` ("ms-appx:///..." in the app's package) into the instance and
// calls its Connect for every connection id. An invalid cast in Connect propagates (the
// instance's content is taken away again).
void LoadComponent(std::shared_ptr<FrameworkElement> const& instance, winrt::Windows::Foundation::Uri const& uri,
                   ComponentResourceLocation location = ComponentResourceLocation::Nested);

struct LoadedMarkup {
    std::shared_ptr<FrameworkElement> root;
    // Every object with a connection id, by id (index 0 is id 1).
    std::vector<std::shared_ptr<DependencyObject>> connected;
};

// Loads markup text without code-behind (x:Class is not checked); `file` names it in errors
// and its folder stands for the package when there is none.
LoadedMarkup load_markup(std::string_view text, std::string const& file);
LoadedMarkup load_markup_file(std::filesystem::path const& file);

// The file an "ms-appx:///" URI names: in this process's package, else under the folder set
// here (the markup viewer sets the markup file's folder); empty when it cannot resolve.
std::filesystem::path resolve_app_uri(std::string_view uri);
void set_app_folder(std::filesystem::path folder);

// Elements by markup class name.
std::shared_ptr<DependencyObject> create_element(std::string_view class_name);

}  // namespace soundry::xaml
