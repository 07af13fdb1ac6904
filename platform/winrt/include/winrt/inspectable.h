// IInspectable: a reference to any runtime object, with its runtime class name and text form.
#pragma once

#include <memory>
#include <typeinfo>

#include "winrt/base.h"

namespace winrt::impl {

class Object {
public:
    virtual ~Object() = default;
    virtual hstring runtime_class_name() const = 0;
    // The text form of the object (.ToString()): its class name unless it says otherwise.
    virtual hstring to_string() const { return runtime_class_name(); }
};

}  // namespace winrt::impl

namespace winrt::Windows::Foundation {

class IInspectable {
public:
    IInspectable() = default;
    IInspectable(std::nullptr_t) {}
    explicit IInspectable(std::shared_ptr<impl::Object> object) : object_(std::move(object)) {}
    explicit operator bool() const noexcept { return object_ != nullptr; }

    hstring GetRuntimeClassName() const;
    hstring ToString() const;

    std::shared_ptr<impl::Object> const& object() const noexcept { return object_; }
    // The object as the implementation type O, or null.
    template <class O>
    O* as_object() const noexcept {
        return dynamic_cast<O*>(object_.get());
    }
    friend bool operator==(IInspectable const& a, IInspectable const& b) { return a.object_ == b.object_; }

private:
    std::shared_ptr<impl::Object> object_;
};

}  // namespace winrt::Windows::Foundation
