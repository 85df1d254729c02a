/*
 * Keeps the names in a linked list of slot blocks that grows at its end, and moves each slot
 * through its states with atomic operations, so that a walk needs no lock. Only growth takes the
 * mutex: reserve and take both call add_block with it held. take claims a free slot by exchange,
 * copies the name in and then marks it named; release and remove_all both start from the named
 * state, and whichever exchange comes first decides. A slot's number counts through the blocks in
 * list order, so blocks may only be appended.
 */
#include "io/temporary_slots.hpp"

#include <cerrno>
#include <cstring>
#include <new>

namespace zel {

temporary_slots::~temporary_slots() {
    for (block* b = first_.load(); b != nullptr;) {
        block* const next = b->next;
        delete[] b->slots;
        delete b;
        b = next;
    }
}

bool temporary_slots::add_block(std::size_t count) {
    // room_ never passes limit_, so the difference cannot wrap: with a limit of 8 and room for 6,
    // a count of 3 is refused.
    if (count > limit_ - room_.load()) {
        errno = EMFILE;
        return false;
    }
    slot* const slots = new (std::nothrow) slot[count];
    block* const added =
        slots == nullptr ? nullptr : new (std::nothrow) block{nullptr, count, slots};
    if (added == nullptr) {
        delete[] slots;
        errno = ENOMEM;
        return false;
    }
    // Published whole: a walk that sees the block sees its slots free.
    if (block* const last = last_.load(); last != nullptr) {
        std::atomic_ref<block*>(last->next).store(added);
    } else {
        first_.store(added);
    }
    last_.store(added);
    room_ += count;
    return true;
}

bool temporary_slots::reserve(std::size_t count) {
    const std::lock_guard lock(growing_);
    return count <= room_.load() || add_block(count - room_.load());
}

int temporary_slots::take(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (;;) {
        // Read before the walk, so that a block added during it shows as a difference below and
        // the walk starts over instead of growing again.
        const std::size_t room_seen = room_.load();
        std::size_t index = 0;
        for (block* b = first_.load(); b != nullptr; b = std::atomic_ref<block*>(b->next).load()) {
            for (std::size_t i = 0; i < b->count; ++i, ++index) {
                slot& s = b->slots[i];
                int expected = free;
                if (!s.state.compare_exchange_strong(expected, naming)) continue;
                std::memcpy(s.name, name, length + 1);
                s.state.store(named);
                return static_cast<int>(index);
            }
        }
        // Every slot taken: one more, unless another thread has added some since.
        const std::lock_guard lock(growing_);
        if (room_.load() == room_seen && !add_block(1)) return -1;
    }
}

temporary_slots::slot* temporary_slots::find(int index) noexcept {
    if (index < 0) return nullptr;
    std::size_t rest = static_cast<std::size_t>(index);
    for (block* b = first_.load(); b != nullptr; b = std::atomic_ref<block*>(b->next).load()) {
        // With blocks of 4 and 1, slot 4 passes the first block and becomes 0 in the second.
        if (rest < b->count) return &b->slots[rest];
        rest -= b->count;
    }
    return nullptr;
}

void temporary_slots::release(int index) noexcept {
    if (slot* const s = find(index); s != nullptr) {
        int expected = named;
        s->state.compare_exchange_strong(expected, free);
    }
}

void temporary_slots::remove_all(void (*remove)(const char* name)) noexcept {
    for (block* b = first_.load(); b != nullptr; b = std::atomic_ref<block*>(b->next).load()) {
        for (std::size_t i = 0; i < b->count; ++i) {
            slot& s = b->slots[i];
            int state = named;
            // A slot still being named holds no complete name yet: its maker is waited for, or
            // removes its file itself (see remove_all_temporaries).
            if (s.state.compare_exchange_strong(state, removing) || state == removing) {
                remove(s.name);
            }
        }
    }
}

}  // namespace zel
