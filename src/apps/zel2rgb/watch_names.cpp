/*
 * Numbers names and output keys in order of arrival and finds them again through two hash tables
 * that store only those numbers, while the texts lie in one shared string. Entries are never
 * removed, so an index stays valid, but a view of a text holds only until another text is added.
 * There is no lock in here: threads that share an object have to hold one around each call.
 */
#include "apps/zel2rgb/watch_names.hpp"

#include <cstring>

namespace zel {

namespace {

// FNV-1a: names are short, and a table slot only has to be found, not guarded.
std::uint64_t hash_of(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // Without the cast, a byte above 127 could be sign-extended and flip the upper bits too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

std::string_view watch_names::text_at(std::uint32_t offset) const {
    return {texts_.data() + offset, std::strlen(texts_.data() + offset)};
}

std::uint32_t watch_names::add_text(std::string_view text) {
    const auto offset = static_cast<std::uint32_t>(texts_.size());
    texts_.append(text);
    texts_.push_back('\0');
    return offset;
}

template <typename TextOf>
void watch_names::grow(table& t, TextOf text_of) {
    std::vector<std::uint32_t> old = std::move(t.slots);
    // Sizes run 64, 128, 256 and so on; as powers of two they let `size - 1` serve as the mask.
    t.slots.assign(old.empty() ? 64 : old.size() * 2, 0);
    const std::size_t mask = t.slots.size() - 1;
    for (const std::uint32_t entry : old) {
        if (entry == 0) continue;
        // The entries are distinct already, so the first empty slot will do and no texts are
        // compared.
        std::size_t at = hash_of(text_of(entry - 1)) & mask;
        while (t.slots[at] != 0) at = (at + 1) & mask;
        t.slots[at] = entry;
    }
}

template <typename TextOf>
std::uint32_t& watch_names::slot_of(table& t, std::string_view text, TextOf text_of) {
    // With 64 slots the 33rd entry makes 66 > 64 and doubles the table. The empty slots this
    // leaves are what ends the probing below. Lookups may grow it too, so a returned reference
    // lasts only until the next call on that table.
    if ((t.used + 1) * 2 > t.slots.size()) grow(t, text_of);
    const std::size_t mask = t.slots.size() - 1;
    std::size_t at = hash_of(text) & mask;
    while (t.slots[at] != 0 && text_of(t.slots[at] - 1) != text) at = (at + 1) & mask;
    return t.slots[at];
}

std::uint32_t watch_names::index_of(std::string_view name) {
    auto text_of = [this](std::uint32_t index) { return text_at(name_at_[index]); };
    std::uint32_t& slot = slot_of(names_, name, text_of);
    if (slot != 0) return slot - 1;
    const auto index = static_cast<std::uint32_t>(name_at_.size());
    name_at_.push_back(add_text(name));
    outcome_.push_back(unknown);
    // Still a valid reference: the lines between change other arrays, not the slots.
    slot = index + 1;
    ++names_.used;
    return index;
}

std::string_view watch_names::name(std::uint32_t index) const {
    return text_at(name_at_[index]);
}

std::uint32_t watch_names::claim(std::string_view key, std::uint32_t index) {
    auto text_of = [this](std::uint32_t claim) { return text_at(key_at_[claim]); };
    std::uint32_t& slot = slot_of(claims_, key, text_of);
    if (slot != 0) return holder_[slot - 1];
    // Taken before the key is added: the third claim has index 2 and is stored as 3.
    slot = static_cast<std::uint32_t>(key_at_.size()) + 1;
    key_at_.push_back(add_text(key));
    holder_.push_back(index);
    ++claims_.used;
    return index;
}

std::uint32_t watch_names::holder(std::string_view key) {
    auto text_of = [this](std::uint32_t claim) { return text_at(key_at_[claim]); };
    const std::uint32_t slot = slot_of(claims_, key, text_of);
    return slot != 0 ? holder_[slot - 1] : none;
}

void watch_names::hand_over(std::string_view key, std::uint32_t index) {
    auto text_of = [this](std::uint32_t claim) { return text_at(key_at_[claim]); };
    const std::uint32_t slot = slot_of(claims_, key, text_of);
    if (slot != 0) holder_[slot - 1] = index;
}

// Counts names, not conversions: a name that failed and then converts moves from failed_ to
// converted_, and one converted twice still counts once.
void watch_names::record(std::uint32_t index, bool converted) {
    std::uint8_t& outcome = outcome_[index];
    if (outcome == succeeded) --converted_;
    if (outcome == refused) --failed_;
    outcome = converted ? succeeded : refused;
    ++(converted ? converted_ : failed_);
}

}  // namespace zel
