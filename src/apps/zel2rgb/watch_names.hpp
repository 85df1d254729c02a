// The names a watch has seen, each with the output it claimed and its last outcome, in a few
// flat arrays: a watch left running over millions of frames under new names keeps about 60 bytes
// a name of 12 characters (the name and its output's key once, two table slots, an offset and
// an outcome), where maps of strings would keep several hundred.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

class watch_names {
  public:
    static constexpr std::uint32_t none = 0xFFFFFFFF;

    // The index of `name`, added when it is new.
    std::uint32_t index_of(std::string_view name);
    std::string_view name(std::uint32_t index) const;

    // The index of the name that holds output `key`: `index`'s when it takes it now or held it.
    std::uint32_t claim(std::string_view key, std::uint32_t index);
    // The index of the name that holds output `key`, `none` when no name does.
    std::uint32_t holder(std::string_view key);
    // Output `key`, claimed already, passes to `index`.
    void hand_over(std::string_view key, std::uint32_t index);

    // Each name's last outcome: none yet, converted or failed.
    void record(std::uint32_t index, bool converted);
    std::uint64_t converted() const { return converted_; }
    std::uint64_t failed() const { return failed_; }

  private:
    enum : std::uint8_t { unknown, succeeded, refused };

    // Open addressing over indices + 1 (0 is an empty slot), at most half full.
    struct table {
        std::vector<std::uint32_t> slots;
        std::uint32_t used = 0;
    };
    std::string_view text_at(std::uint32_t offset) const;
    std::uint32_t add_text(std::string_view text);
    // The slot of `text` in `t`, or of the empty slot where it goes; `text_of(entry)` gives an
    // entry's text.
    template <typename TextOf>
    std::uint32_t& slot_of(table& t, std::string_view text, TextOf text_of);
    template <typename TextOf>
    void grow(table& t, TextOf text_of);

    std::string texts_;                   // every name and key, each ended by a NUL
    std::vector<std::uint32_t> name_at_;  // by name index: the offset of its name in texts_
    std::vector<std::uint8_t> outcome_;   // by name index
    table names_;                         // entries: name indices
    std::vector<std::uint32_t> key_at_;   // by claim: the offset of its key in texts_
    std::vector<std::uint32_t> holder_;   // by claim: the name index that holds it
    table claims_;                        // entries: claim indices
    std::uint64_t converted_ = 0, failed_ = 0;
};

}  // namespace zel
