
/*
 * Takes write access to one directory away for the life of an object and gives it back in undo(),
 * which the destructor also calls. An ordinary user loses it through the mode bits, root through
 * the inode flag. undo() acts only when done_ says the change took hold. The object must go before
 * the directory is deleted, because entries of an immutable directory cannot be removed.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "platform/core/unique_fd.h"

namespace testsupport {

// Makes a directory refuse new files, for root too (the immutable flag), and undoes it.
class ReadOnlyDirectory {
public:
    explicit ReadOnlyDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {
        // Root passes permission checks whatever the mode, so the mode bits serve ordinary users
        // only: 0755 becomes 0500 here and 0700 in undo().
        if (::geteuid() != 0) {
            std::filesystem::permissions(dir_, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_exec);
            done_ = true;
            return;
        }
        platform::UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        if (fd.get() >= 0 && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            done_ = ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~ReadOnlyDirectory() { undo(); }
    ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
    ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

    // False where the file system keeps no such flag.
    bool done() const { return done_; }
    void undo() {
        if (!done_) {
            return;
        }
        // Cleared first, so a call by hand followed by the destructor's does the work once.
        done_ = false;
        if (::geteuid() != 0) {
            std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
            return;
        }
        platform::UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        if (fd.get() >= 0 && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
        }
    }

private:
    std::filesystem::path dir_;
    bool done_ = false;
};

} // namespace testsupport
