// The watch's console: its lines written by a thread of their own, in the order they are posted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "apps/zel2rgb/run_progress.hpp"

namespace zel {

// Lines waiting for a slow console, at most: beyond them a line is counted and dropped, so that
// the conversions never wait for the console and its memory stays bounded.
constexpr std::size_t lines_waiting_at_most = 4096;

// The console's lines, written by a thread of their own in the order they are posted: a console
// that takes no bytes (a terminal held by Ctrl-S, a full pipe) holds up only that thread. The
// progress line is drawn by it too.
class console_lines {
  public:
    explicit console_lines(bool progress_shown) : progress_(progress_shown) {}

    void start() {
        writer_ = std::thread([this] { write(); });
    }

    // Whole lines, for standard output or (an error) standard error; past lines_waiting_at_most
    // waiting, counted and dropped.
    void post(std::string text) { add({std::move(text), false}); }
    void post_error(std::string text) { add({std::move(text), true}); }

    void progress(std::uint64_t done, std::uint64_t total) {
        const std::lock_guard lock(mutex_);
        if (done == done_ && total == total_) return;
        done_ = done;
        total_ = total;
        redraw_ = progress_.shown();
        if (redraw_) posted_.notify_one();
    }

    // Waits at most `patience` for every line posted to be written, then ends the writer; false
    // when the console did not take them (the writer is then left where it is stuck).
    bool finish(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        ending_ = true;
        posted_.notify_one();
        if (!written_.wait_for(lock, patience, [this] { return over_; })) return false;
        lock.unlock();
        writer_.join();
        return true;
    }

  private:
    struct line {
        std::string text;
        bool error;
    };

    void add(line posted) {
        const std::lock_guard lock(mutex_);
        if (lines_.size() >= lines_waiting_at_most) {
            ++dropped_;
        } else {
            lines_.push_back(std::move(posted));
        }
        posted_.notify_one();
    }

    void write();

    std::mutex mutex_;
    std::condition_variable posted_, written_;
    std::deque<line> lines_;
    std::uint64_t dropped_ = 0;
    std::uint64_t done_ = 0, total_ = 0;
    bool redraw_ = false;
    bool ending_ = false;
    bool over_ = false;
    progress_line progress_;  // the writer's alone
    std::thread writer_;
};

}  // namespace zel
