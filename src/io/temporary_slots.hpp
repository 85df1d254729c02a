// The names of the temporaries that exist, in slots that a signal handler walks to remove them,
// with no lock and no allocation. Room is added in blocks outside any handler and never given back
// while the process runs, so that a walk never meets freed memory; it starts empty, so that no
// page of it is touched before a temporary is made.
#pragma once

#include <limits.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace zel {

class temporary_slots {
  public:
    // Room for at most `limit` names.
    explicit constexpr temporary_slots(std::size_t limit) : limit_(limit) {}
    ~temporary_slots();  // a test's own slots; the process's are never destroyed
    temporary_slots(const temporary_slots&) = delete;
    temporary_slots& operator=(const temporary_slots&) = delete;

    // Makes room for `count` names in all, at most the limit. False when it could not: errno
    // ENOMEM, or EMFILE when `count` is past the limit.
    bool reserve(std::size_t count);
    std::size_t room() const noexcept { return room_.load(); }

    // Puts `name` in a free slot, making room for one more when every slot is taken. Returns the
    // slot, or -1 with errno ENAMETOOLONG (PATH_MAX bytes or more), EMFILE (no room within the
    // limit) or ENOMEM.
    int take(const char* name);

    // Frees `slot`, unless a walk has begun removing its name: such a slot is never taken again,
    // so that the name being removed cannot change under the walk.
    void release(int slot) noexcept;

    // Calls `remove(name)` for every name held, including those an interrupted walk had begun on.
    // Async-signal-safe when `remove` is.
    void remove_all(void (*remove)(const char* name)) noexcept;

  private:
    enum : int { free, naming, named, removing };
    struct slot {
        std::atomic<int> state{free};
        char name[PATH_MAX];
    };
    struct block {
        block* next = nullptr;  // written once, before the block is published
        std::size_t count = 0;
        slot* slots = nullptr;
    };
    static_assert(std::atomic<int>::is_always_lock_free);

    bool add_block(std::size_t count);
    slot* find(int index) noexcept;

    const std::size_t limit_;
    std::atomic<block*> first_{nullptr};
    std::atomic<block*> last_{nullptr};
    std::atomic<std::size_t> room_{0};
    std::mutex growing_;
};

}  // namespace zel
