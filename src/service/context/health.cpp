#include "service/context/health.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/core/unique_fd.h"
#include "service/context/context.h"

namespace service {

std::string queue_dir_problem(const ServiceContext& context) {
    auto dir = context.GetQueuePath();
    if (!dir) {
        return dir.error().message;
    }
    // O_TMPFILE asks for write access to the directory, as creating a file does, and leaves no
    // name behind.
    platform::UniqueFd probe(::open(dir->c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    int err = probe.get() < 0 ? errno : 0;
    if (err == EOPNOTSUPP || err == EISDIR) {
        // A file system without unnamed files: the permission bits are all there is to ask.
        err = ::access(dir->c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    }
    if (err != 0) {
        return *dir + ": " + std::error_code(err, std::generic_category()).message();
    }
    return {};
}

} // namespace service
