// Names one part of a model in a managed shared-memory segment, finds its named objects and
// creates new ones; plus the helpers that create, open and remove such segments.
#pragma once

#include <boost/container/string.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace vimora {

using SMSegment = boost::interprocess::managed_shared_memory;
template <class T>
using SMAllocator = boost::interprocess::allocator<T, SMSegment::segment_manager>;
// A text whose characters live in the segment.
using SMString = boost::container::basic_string<char, std::char_traits<char>, SMAllocator<char>>;

// The characters of a segment text up to its first zero byte.
std::string sm_string_text(const SMString& text);

// Creates `count` objects of T in the segment under one name (or without a name) when called.
template <class T>
class SMConstructProxy {
public:
    SMConstructProxy(bool anonymous, std::string name, std::shared_ptr<SMSegment> segment)
        : anonymous(anonymous), name(std::move(name)), count(1), segment(std::move(segment)) {}

    // Creates an array of n objects.
    SMConstructProxy& operator[](std::uint64_t n) {
        count = n;
        return *this;
    }

    // Every object is constructed from the same arguments (value-initialised without any).
    // A name that exists raises the segment's already-exists error; no room, its bad_alloc.
    template <class... Args>
    T* operator()(Args&&... args) const
        requires(!std::is_same_v<T, SMString>)
    {
        return create(std::forward<Args>(args)...);
    }

    // A segment text from the characters of `text`, allocated in `text_segment`.
    T* operator()(const std::string& text, const std::shared_ptr<SMSegment>& text_segment) const
        requires std::is_same_v<T, SMString>
    {
        return create(text.data(), text.size(),
                      SMAllocator<char>(text_segment->get_segment_manager()));
    }

    bool anonymous;
    std::string name;
    std::uint64_t count;
    std::shared_ptr<SMSegment> segment;

private:
    template <class... Args>
    T* create(Args&&... args) const {
        const auto n = static_cast<SMSegment::size_type>(count);
        if (anonymous)
            return segment->construct<T>(boost::interprocess::anonymous_instance)[n](
                std::forward<Args>(args)...);
        return segment->construct<T>(name.c_str())[n](std::forward<Args>(args)...);
    }
};

}  // namespace vimora

class SMManager {
public:
    // A manager of a segment opened read-only looks objects up without taking the segment's
    // lock and refuses to create any.
    SMManager(std::string prefix, std::shared_ptr<vimora::SMSegment> segment,
              bool read_only = false);

    std::string full_name(const std::string& field) const;
    SMManager child(const std::string& name) const;
    SMManager child(const std::string& name, std::uint64_t index) const;

    // The named object's address and element count; null and 0 when there is none.
    template <class T>
    std::pair<T*, std::size_t> find(const std::string& field) const {
        const std::string name = full_name(field);
        const auto found = read_only_ ? segment_->find_no_lock<T>(name.c_str())
                                      : segment_->find<T>(name.c_str());
        return {found.first, static_cast<std::size_t>(found.second)};
    }

    // A proxy that creates the object P::field when called.
    template <class T>
    vimora::SMConstructProxy<T> construct(const std::string& field) const {
        check_writable();
        return vimora::SMConstructProxy<T>(false, full_name(field), segment_);
    }
    // A proxy that creates unnamed objects.
    template <class T>
    vimora::SMConstructProxy<T> construct_anonymous() const {
        check_writable();
        return vimora::SMConstructProxy<T>(true, std::string(), segment_);
    }

    const std::string& prefix() const { return prefix_; }
    const std::shared_ptr<vimora::SMSegment>& segment() const { return segment_; }
    bool read_only() const { return read_only_; }

private:
    void check_writable() const;

    std::string prefix_;
    std::shared_ptr<vimora::SMSegment> segment_;
    bool read_only_;
};

namespace vimora {

// Segments are named per user: "soundry.<user>.<name>", where user is the login name of the
// process owner as the environment gives it (characters outside [A-Za-z0-9_-] become "_").
std::string sm_segment_name(const std::string& name);
// Creates a segment of `size` bytes that only its owner may open. A segment of the same name
// left behind (by a crashed builder, say) is removed first: building always starts afresh, and
// processes that still have the old segment open keep their mapping.
std::shared_ptr<SMSegment> create_sm_segment(const std::string& name, std::size_t size);
// Opens an existing segment, read-write or read-only; raises the segment's error when absent.
std::shared_ptr<SMSegment> open_sm_segment(const std::string& name, bool read_only);
// Removes the segment's name; true when one was removed.
bool remove_sm_segment(const std::string& name);

}  // namespace vimora
