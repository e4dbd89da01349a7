// The configuration file on disk: reading it whole, and replacing it atomically and durably.
#include "Helper/ConfigFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace nimbrel::ConfigFile {
namespace {

// Set explicitly with fchmod because mkostemp creates its file readable by the owner alone (0600).
constexpr mode_t kConfigFileMode = 0644;

// Builds "what path: reason" from the saved errno, e.g. "cannot write /folder/.name.Ab12Cd: No
// space left on device".
std::string describe(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Closes a descriptor once, on every path.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Sets fd_ to -1 before returning, so the destructor or a second close never closes the same
  // number again, which by then could belong to another open file; the result is passed on so that
  // a failed close can be reported.
  int close() {
    if (fd_ < 0) {
      return 0;
    }
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Loops because write may accept fewer bytes than asked; an interrupted call (EINTR) is retried,
// and any other error returns false with errno left for the caller to describe.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// After the rename, the folder's entry must reach the disk too, or a power cut could bring back the
// old file (or none) although apply reported nothing.
void syncFolder(const std::filesystem::path& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) {
    ::fsync(dir.get());
  }
}

}  // namespace

std::optional<std::string> readWhole(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the fstat check
  // below then turns it away. An empty regular file gives an empty string, not none.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::string content;
  constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;
  std::vector<char> chunk(kChunkBytes);
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (got == 0) {
      return content;
    }
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

std::optional<std::string> replaceAtomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return "cannot create folder " + folder.string() + ": " + error.message();
  }

  // A hidden name beside the target, ending in the six X that mkostemp replaces; being in the same
  // folder keeps the rename within one file system, where it is atomic.
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) {
    return describe("cannot create a temporary file in", folder, errno);
  }
  // Saves errno first because close and unlink may overwrite it, and removes the temporary so a
  // failed replace leaves only the old file behind.
  const auto fail = [&](std::string_view what) {
    const int cause = errno;
    file.close();
    ::unlink(temporary.c_str());
    return describe(what, temporary, cause);
  };
  if (::fchmod(file.get(), kConfigFileMode) != 0) {
    return fail("cannot set the mode of");
  }
  if (!writeAll(file.get(), bytes)) {
    return fail("cannot write");
  }
  if (::fsync(file.get()) != 0) {
    return fail("cannot flush");
  }
  // Checked because a close error can be the only report of data that never reached the disk.
  if (file.close() != 0) {
    return fail("cannot close");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int cause = errno;
    ::unlink(temporary.c_str());
    return describe("cannot replace", path, cause);
  }
  // Any failure to open or flush the folder is ignored; the replace is reported as a success.
  syncFolder(folder);
  return std::nullopt;
}

}  // namespace nimbrel::ConfigFile
