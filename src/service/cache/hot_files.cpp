/*
 * Keeps recently used files in memory under limits on bytes and entries, dropping the least
 * recently used first. A list holds the entries, newest at the front, and an index finds them by
 * path; one lock guards both along with the byte total, so they change together.
 */
#include "service/cache/hot_files.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace service {

// The access time is left out, so marking a file as used does not change its identity.
FileIdentity FileIdentity::of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

HotFiles::HotFiles(std::size_t max_bytes, std::size_t max_file_bytes, std::size_t max_entries)
    : max_bytes_(max_bytes), max_file_bytes_(std::min(max_file_bytes, max_bytes)),
      max_entries_(max_entries) {}

std::optional<HotFiles::Kept> HotFiles::find(std::string_view relative) {
    std::lock_guard guard(lock_);
    auto found = index_.find(relative);
    if (found == index_.end()) {
        return std::nullopt;
    }
    // Splicing moves the node without invalidating iterators, so the index needs no update.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->kept;
}

void HotFiles::forget(std::string_view relative) {
    std::lock_guard guard(lock_);
    if (auto found = index_.find(relative); found != index_.end()) {
        drop(found->second);
    }
}

void HotFiles::keep(std::string_view relative, const FileIdentity& identity,
                    std::shared_ptr<const std::string> bytes) {
    // Without this, the loop below would empty the list and the entry would still be added.
    if (max_entries_ == 0) {
        return;
    }
    // A file too large is still kept, by its identity alone.
    if (bytes && bytes->size() > max_file_bytes_) {
        bytes.reset();
    }
    const Kept kept{identity, std::move(bytes)};
    std::lock_guard guard(lock_);
    // The old entry goes first, so its bytes do not push out others.
    if (auto found = index_.find(relative); found != index_.end()) {
        drop(found->second);
    }
    while (!order_.empty() &&
           (bytes_ + size_of(kept) > max_bytes_ || index_.size() >= max_entries_)) {
        drop(std::prev(order_.end()));
    }
    bytes_ += size_of(kept);
    order_.push_front(Entry{std::string(relative), kept});
    index_.emplace(order_.front().relative, order_.begin());
}

std::size_t HotFiles::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

// Needs the lock held. The list node goes last, because both earlier steps read from it.
void HotFiles::drop(Order::iterator at) {
    bytes_ -= size_of(at->kept);
    index_.erase(at->relative);
    order_.erase(at);
}

} // namespace service
