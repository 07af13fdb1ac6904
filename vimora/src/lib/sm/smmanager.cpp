/*
 * Creates, opens and removes named shared memory segments, and builds the nested names under which
 * SMManager addresses fields. The segment functions all map the short name through
 * sm_segment_name, so processes meet on a segment only if they see the same USER. A child manager
 * shares its parent's segment and read-only flag and differs only in its prefix.
 */
#include "vimora/smmanager.h"

#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <cstdlib>

#include "vimora/error.h"

namespace vimora {

std::string sm_string_text(const SMString& text) {
    // Without a terminator find returns npos, and substr then keeps the whole text.
    const std::string_view view(text.data(), text.size());
    return std::string(view.substr(0, view.find('\0')));
}

std::string sm_segment_name(const std::string& name) {
    const char* user = std::getenv("USER");
    std::string owner = user != nullptr && *user != '\0' ? user : "user";
    // Other characters become underscores, so a user "jo.e" and the name "m" give
    // "soundry.jo_e.m".
    for (char& c : owner) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) c = '_';
    }
    return "soundry." + owner + "." + name;
}

std::shared_ptr<SMSegment> create_sm_segment(const std::string& name, std::size_t size) {
    const std::string full = sm_segment_name(name);
    // create_only throws if the name exists, so a leftover segment is removed first; that there
    // was none is no error.
    boost::interprocess::shared_memory_object::remove(full.c_str());
    boost::interprocess::permissions owner_only(0600);
    return std::make_shared<SMSegment>(boost::interprocess::create_only, full.c_str(), size,
                                       nullptr, owner_only);
}

std::shared_ptr<SMSegment> open_sm_segment(const std::string& name, bool read_only) {
    const std::string full = sm_segment_name(name);
    if (read_only)
        return std::make_shared<SMSegment>(boost::interprocess::open_read_only, full.c_str());
    return std::make_shared<SMSegment>(boost::interprocess::open_only, full.c_str());
}

bool remove_sm_segment(const std::string& name) {
    return boost::interprocess::shared_memory_object::remove(sm_segment_name(name).c_str());
}

}  // namespace vimora

SMManager::SMManager(std::string prefix, std::shared_ptr<vimora::SMSegment> segment,
                     bool read_only)
    : prefix_(std::move(prefix)), segment_(std::move(segment)), read_only_(read_only) {}

std::string SMManager::full_name(const std::string& field) const { return prefix_ + "::" + field; }

SMManager SMManager::child(const std::string& name) const {
    return SMManager(full_name(name), segment_, read_only_);
}

// With the prefix "m", child("a", 3) has the prefix "m::a[3]".
SMManager SMManager::child(const std::string& name, std::uint64_t index) const {
    return child(name + "[" + std::to_string(index) + "]");
}

void SMManager::check_writable() const {
    if (read_only_)
        vimora::throw_runtime_error("vimora/src/lib/sm/smmanager", __LINE__,
                                    "SMManager::construct", nullptr,
                                    "Shared memory opened read-only cannot hold new objects");
}
