/*
 * Runs function objects on pthreads with a fixed stack size and joins each thread in its owner's
 * destructor. The body crosses to the new thread on the heap, where run_body takes ownership and
 * frees it after the call. A refused thread ends the start loop early without an error.
 */
#include "demosaic/tile_pool.hpp"

#include <system_error>
#include <thread>

#include "core/fault.hpp"

namespace zel {

std::uint32_t online_cores() {
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(1U, std::thread::hardware_concurrency());
}

namespace {

void* run_body(void* body) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
}

}  // namespace

pool_thread::pool_thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, STACK_BYTES);
        // Passed with get(), so that a failed start still frees the body here.
        if (error == 0) error = pthread_create(&thread_, &attributes, run_body, owned.get());
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
    owned.release();  // the thread's now
    joinable_ = true;
}

pool_thread::pool_thread(pool_thread&& other) noexcept
    : thread_(other.thread_), joinable_(other.joinable_) {
    // Otherwise both destructors would join the same thread.
    other.joinable_ = false;
}

pool_thread::~pool_thread() {
    if (joinable_) pthread_join(thread_, nullptr);
}

pool_thread start_thread(std::function<void()> body) {
    // Starting a thread allocates its state, which can fail like any allocation.
    allocation_point(fault_point::worker);
    return pool_thread(std::move(body));
}

std::vector<pool_thread> start_workers(std::uint32_t count,
                                       const std::function<void(std::uint32_t)>& work,
                                       const thread_starter& start) {
    std::vector<pool_thread> workers;
    workers.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        try {
            // Captures a copy of `work`, since the caller's may be a temporary that dies before
            // the threads finish. Other exceptions, such as bad_alloc, propagate, and unwinding
            // `workers` joins the threads already running.
            workers.push_back(start([work, i] { work(i); }));
        } catch (const std::system_error&) {
            break;  // the threads already running share out the tiles
        }
    }
    return workers;
}

}  // namespace zel
