// The folders whose stale temporaries (io/stale_temporaries.hpp) a batch has removed: each once,
// as the first picture to go there is about to be written, whichever worker writes it. A single
// run sweeps nothing: a script of single runs would read its folder once a frame.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace zel {

class swept_folders {
  public:
    // Removes the stale temporaries in the folder of `output_path` unless that folder was swept.
    // The sweep runs outside the lock: the other workers' temporaries are held, and they need not
    // wait. Never throws; a folder that could not be remembered is swept again next time.
    void before_writing(const std::string& output_path) noexcept;

  private:
    std::mutex mutex_;
    std::unordered_set<std::string> swept_;  // as temporary_folder_of gives them
};

}  // namespace zel
