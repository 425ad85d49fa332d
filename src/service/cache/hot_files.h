#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace service {

// What tells one version of a file from another: a cache file is replaced by a new one (a new
// inode) and never changed in place, and its modification time says when it was made.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;

    static FileIdentity of(const struct stat& st);
    bool operator==(const FileIdentity&) const = default;
};

// The cache files that hits asked for lately: their identity, and for small ones their bytes,
// kept in memory and used again while the file at their name is still the one they were read
// from. A hit then costs one stat of the name instead of an open, a read and a close; a file
// replaced, removed or purged (by this process or another one on the same cache) no longer
// matches and is read again. Bounded in bytes and in entries; the least recently used go
// first. Safe for concurrent use.
class HotFiles {
public:
    // `max_bytes`: the bytes kept in all; a file larger than `max_file_bytes` is never kept.
    HotFiles(std::size_t max_bytes, std::size_t max_file_bytes, std::size_t max_entries);
    HotFiles(const HotFiles&) = delete;
    HotFiles& operator=(const HotFiles&) = delete;

    struct Kept {
        FileIdentity identity;
        // Null when only the identity is kept (a file known from its state alone).
        std::shared_ptr<const std::string> bytes;
    };
    // What is kept for `relative`, if anything; the caller serves it only while the file at
    // that name has the same identity, and forgets it otherwise.
    std::optional<Kept> find(std::string_view relative);
    void forget(std::string_view relative);
    // Keeps `bytes` (may be null), read from the file `identity` names, for `relative`. Bytes
    // beyond the bound for one file are not kept; the identity is.
    void keep(std::string_view relative, const FileIdentity& identity,
              std::shared_ptr<const std::string> bytes);

    std::size_t bytes() const;

private:
    struct Entry {
        std::string relative;
        Kept kept;
    };
    using Order = std::list<Entry>;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };

    void drop(Order::iterator at);

    const std::size_t max_bytes_;
    const std::size_t max_file_bytes_;
    const std::size_t max_entries_;
    mutable std::mutex lock_;
    // Most recently used first.
    Order order_;
    std::unordered_map<std::string, Order::iterator, Hash, std::equal_to<>> index_;
    std::size_t bytes_ = 0;

    static std::size_t size_of(const Kept& kept) { return kept.bytes ? kept.bytes->size() : 0; }
};

} // namespace service
