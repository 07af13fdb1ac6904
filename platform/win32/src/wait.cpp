// Waits on kernel objects. One process-wide wait lock guards the signal state of every
// waitable object and the wait blocks queued on them, so that a wait on several objects
// decides on one consistent picture and a satisfied wait takes its objects in one step.
#include <algorithm>
#include <memory>

#include "win32/clock.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/synch.h"

namespace win32 {
namespace detail {

// One thread's wait on one or more objects, queued on each of them while it blocks.
struct WaitBlock {
    std::vector<std::shared_ptr<WaitableObject>> objects;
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
        if (object.waiters_.empty()) return;
        // Satisfying a block detaches it from this list; walk a copy.
        const std::vector<WaitBlock*> queued = object.waiters_;
        for (WaitBlock* block : queued) {
            if (!object.signalled_locked()) break;
            if (try_satisfy_locked(*block)) {
                detach_locked(*block);
                block->node.wake();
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
    block.objects.reserve(count);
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
