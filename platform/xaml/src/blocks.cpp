// Memory for the objects markup makes.
#include <cstddef>
#include <new>

#include "util.h"

namespace soundry::xaml::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer sees every block come and go.
constexpr bool kKeepBlocks = true;
#else
constexpr bool kKeepBlocks = true;
#endif

constexpr std::size_t kGrain = 64;
constexpr std::size_t kClasses = 32;        // blocks up to 2 KiB are kept
constexpr std::size_t kKeptPerClass = 2048;  // about the elements of a few pages

struct FreeBlock {
    FreeBlock* next;
};

// The kept blocks of one thread, by size class. Trivially destructible, so that objects freed
// while the thread's other thread_local objects go away still find it (closed by then).
struct Kept {
    FreeBlock* first[kClasses];
    std::size_t count[kClasses];
    bool closed;
};
thread_local Kept kept{};

// Gives the kept blocks back when the thread ends.
struct Closer {
    ~Closer() {
        kept.closed = true;
        for (std::size_t c = 0; c < kClasses; ++c)
            while (FreeBlock* b = kept.first[c]) {
                kept.first[c] = b->next;
                ::operator delete(b);
            }
    }
};
thread_local Closer closer;

std::size_t size_class(std::size_t size) { return (size + kGrain - 1) / kGrain - 1; }

}  // namespace

void* element_block(std::size_t size) {
    const std::size_t c = size_class(size);
    if (!kKeepBlocks || c >= kClasses) return ::operator new(size);
    if (FreeBlock* b = kept.first[c]) {
        kept.first[c] = b->next;
        --kept.count[c];
        return b;
    }
    return ::operator new((c + 1) * kGrain);
}

void free_element_block(void* block, std::size_t size) noexcept {
    const std::size_t c = size_class(size);
    if (!kKeepBlocks || c >= kClasses || kept.closed || kept.count[c] >= kKeptPerClass) {
        ::operator delete(block);
        return;
    }
    (void)&closer;
    auto* b = static_cast<FreeBlock*>(block);
    b->next = kept.first[c];
    kept.first[c] = b;
    ++kept.count[c];
}

}  // namespace soundry::xaml::detail
