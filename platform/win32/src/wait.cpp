// Waits on kernel objects. One process-wide wait lock guards the signal state of every
// waitable object and the wait blocks queued on them, so that a wait on several objects
// decides on one consistent picture and a satisfied wait takes its objects in one step.
#include <algorithm>
#include <array>
#include <memory>

#include "win32/clock.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/synch.h"

namespace win32 {
namespace detail {

// The objects of one wait, held in place: a wait allocates nothing.
class WaitObjects {
public:
    using Object = std::shared_ptr<WaitableObject>;
    void push_back(Object object) { items_[size_++] = std::move(object); }
    Object* begin() { return items_.data(); }
    Object* end() { return items_.data() + size_; }
    std::size_t size() const { return size_; }
    Object& operator[](std::size_t i) { return items_[i]; }

private:
    std::array<Object, MAXIMUM_WAIT_OBJECTS> items_;
    std::size_t size_ = 0;
};

// One thread's wait on one or more objects, queued on each of them while it blocks.
struct WaitBlock {
    WaitObjects objects;
    bool wait_all = false;
    int satisfied_by = -1;  // index reported to the waiter, once satisfied
    clock::detail::WaitNode node;
};

class Dispatcher {
public:
    // Satisfies `block` if the objects' state allows it, taking the objects it consumes.
    static bool try_satisfy_locked(WaitBlock& block) {
        auto& objects = block.objects;
        if (block.wait_all) {
            for (auto& object : objects)
                if (!object->signalled_locked()) return false;
            for (auto& object : objects) object->acquired_locked();
            block.satisfied_by = 0;
            return true;
        }
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]->signalled_locked()) {
                objects[i]->acquired_locked();
                block.satisfied_by = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

    static void attach_locked(WaitBlock& block) {
        for (auto& object : block.objects) object->waiters_.push_back(&block);
    }

    static void detach_locked(WaitBlock& block) {
        for (auto& object : block.objects) {
            auto& waiters = object->waiters_;
            auto it = std::find(waiters.begin(), waiters.end(), &block);
            if (it != waiters.end()) waiters.erase(it);
        }
    }

    static void release_waiters_locked(WaitableObject& object) {
        // In order of arrival. Satisfying a block detaches it, which takes it out of this list
        // at `i`: the next block is then at `i`.
        auto& waiters = object.waiters_;
        std::size_t i = 0;
        while (i < waiters.size() && object.signalled_locked()) {
            WaitBlock* block = waiters[i];
            if (try_satisfy_locked(*block)) {
                detach_locked(*block);
                block->node.wake();
            } else {
                ++i;
            }
        }
    }

    static DWORD wait(WaitBlock& block, DWORD milliseconds) {
        const clock::Nanos deadline = clock::deadline_after(milliseconds);
        std::unique_lock lock(WaitableObject::wait_lock());
        if (try_satisfy_locked(block)) return WAIT_OBJECT_0 + static_cast<DWORD>(block.satisfied_by);
        if (milliseconds == 0) return WAIT_TIMEOUT;
        attach_locked(block);
        lock.unlock();
        block.node.block(deadline);
        lock.lock();
        // A signal that satisfied the block as its time ran out still counts: it took the object.
        if (block.satisfied_by >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(block.satisfied_by);
        detach_locked(block);
        return WAIT_TIMEOUT;
    }
};

}  // namespace detail

std::mutex& WaitableObject::wait_lock() {
    static std::mutex* lock = new std::mutex;  // outlives every static user and detached thread
    return *lock;
}

void WaitableObject::release_waiters_locked() { detail::Dispatcher::release_waiters_locked(*this); }

}  // namespace win32

namespace {

DWORD fail_wait(DWORD error) {
    SetLastError(error);
    return WAIT_FAILED;
}

DWORD wait_for_objects(DWORD count, const HANDLE* handles, bool wait_all, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return fail_wait(ERROR_INVALID_PARAMETER);
    win32::detail::WaitBlock block;
    block.wait_all = wait_all && count > 1;
    for (DWORD i = 0; i < count; ++i) {
        auto object = win32::lookup_handle_as<win32::WaitableObject>(handles[i]);
        if (!object) return fail_wait(ERROR_INVALID_HANDLE);
        if (block.wait_all && std::find(block.objects.begin(), block.objects.end(), object) != block.objects.end())
            return fail_wait(ERROR_INVALID_PARAMETER);  // one object twice in a wait-all
        block.objects.push_back(std::move(object));
    }
    return win32::detail::Dispatcher::wait(block, milliseconds);
}

}  // namespace

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    if (auto error = win32::fault::check("WaitForSingleObject")) return fail_wait(*error);
    return wait_for_objects(1, &hHandle, false, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    if (auto error = win32::fault::check("WaitForMultipleObjects")) return fail_wait(*error);
    return wait_for_objects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}
