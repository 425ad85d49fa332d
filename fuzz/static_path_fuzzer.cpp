// Static file resolution on a fixture directory that holds files, a subdirectory with an
// index, links that stay inside and links that lead out. The input is the decoded request
// path. Check: whatever is opened for a client is a regular file whose real place is inside
// the static directory, and never the secret beside it.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "platform/http_server/static_files.h"

namespace {

namespace fs = std::filesystem;

std::string static_real; // the static directory's real path, with a final "/"
std::string secret_real;
fs::path fixture_root;
platform::http::StaticDirectory* directory = nullptr;

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string real_path_of_fd(int fd) {
    char buf[PATH_MAX];
    const auto link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    FUZZ_CHECK(n > 0);
    return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/gb-fuzz-static-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    const fs::path dir = root / "static";
    fs::create_directories(dir / "sub" / "deeper");
    fs::create_directories(dir / "empty");
    write_file(dir / "a.txt", "a");
    write_file(dir / "index.html", "<p>top</p>");
    write_file(dir / "sub" / "index.html", "<p>sub</p>");
    write_file(dir / "sub" / "deeper" / "b.png", "\x89PNG");
    write_file(root / "secret.txt", "secret");
    fs::create_directories(root / "outside");
    write_file(root / "outside" / "c.txt", "c");
    fs::create_symlink("../secret.txt", dir / "leak.txt");
    fs::create_symlink("/etc/passwd", dir / "passwd");
    fs::create_symlink("../outside", dir / "out");
    fs::create_symlink("sub", dir / "inner");
    fs::create_symlink("a.txt", dir / "alias.txt");
    fs::create_symlink("../../a.txt", dir / "sub" / "deeper" / "up.txt");
    static_real = fs::canonical(dir).string() + "/";
    secret_real = fs::canonical(root / "secret.txt").string();
    directory = new platform::http::StaticDirectory(dir);
    fixture_root = root;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(fixture_root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::as_text(data, size);
    const auto target = directory->resolve(path);
    using Kind = platform::http::StaticTarget::Kind;
    if (!path.starts_with("/static")) {
        FUZZ_CHECK(target.kind == Kind::NotStatic);
    }
    if (target.kind != Kind::File) {
        FUZZ_CHECK(target.file == nullptr);
        return 0;
    }
    FUZZ_CHECK(target.file && target.file->fd.get() >= 0);
    const std::string real = real_path_of_fd(target.file->fd.get());
    FUZZ_CHECK(real.starts_with(static_real));
    FUZZ_CHECK(real != secret_real);
    struct stat st {};
    FUZZ_CHECK(::fstat(target.file->fd.get(), &st) == 0 && S_ISREG(st.st_mode));
    FUZZ_CHECK(static_cast<std::uintmax_t>(st.st_size) == target.file->size);
    return 0;
}
