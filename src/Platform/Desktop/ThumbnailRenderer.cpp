#include "Platform/Desktop/ThumbnailRenderer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "Platform/Foundation/DetachedProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/UUID.h"

namespace tarnwick::platform {

namespace {

std::mutex sharedLock;
std::shared_ptr<ThumbnailRenderer> sharedRenderer;

// The decoder's output file: made here, empty and private, so the decoder only fills it.
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& folder)
      : path_(folder / (".thumbnail-" + makeUUID() + ".png")) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      path_.clear();
      return;
    }
    ::close(fd);
  }
  ~OutputFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::optional<std::string> readLimited(const std::filesystem::path& path, std::uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> data;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) <= limit) {
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == bytes.size()) data = std::move(bytes);
  }
  ::close(fd);
  return data;
}

}  // namespace

std::shared_ptr<ThumbnailRenderer> ThumbnailRenderer::shared() {
  std::lock_guard lock(sharedLock);
  if (!sharedRenderer) sharedRenderer = std::make_shared<DecoderProcessRenderer>();
  return sharedRenderer;
}

void ThumbnailRenderer::setShared(std::shared_ptr<ThumbnailRenderer> renderer) {
  std::lock_guard lock(sharedLock);
  sharedRenderer = std::move(renderer);
}

DecoderProcessRenderer::DecoderProcessRenderer() : DecoderProcessRenderer(Options{}) {}

DecoderProcessRenderer::DecoderProcessRenderer(Options options) : options_(std::move(options)) {
  if (options_.executable.empty()) options_.executable = defaultExecutable();
}

std::filesystem::path DecoderProcessRenderer::defaultExecutable() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "tarnwick-thumbnailer";
  return self.parent_path() / "tarnwick-thumbnailer";
}

std::optional<std::string> DecoderProcessRenderer::imageThumbnail(const std::filesystem::path& file,
                                                                  int edge, std::stop_token stop) {
  return decode("image", file, edge, stop);
}

std::optional<std::string> DecoderProcessRenderer::previewThumbnail(
    const std::filesystem::path& file, int edge, std::stop_token stop) {
  return decode("page", file, edge, stop);
}

std::optional<std::string> DecoderProcessRenderer::decode(const char* mode,
                                                          const std::filesystem::path& file,
                                                          int edge, std::stop_token stop) {
  if (stop.stop_requested()) throw CancellationError();
  if (edge <= 0 || file.empty()) return std::nullopt;
  OutputFile output(file.parent_path());
  if (output.path().empty()) return std::nullopt;

  auto seconds = std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::seconds>(options_.timeLimit).count());
  pid_t pid = 0;
  try {
    // The file's path goes as one argument; "./" keeps a name beginning with "-" a path.
    auto input = file.is_absolute() ? file : std::filesystem::path(".") / file;
    pid = DetachedProcess::spawn(
        options_.executable,
        {mode, input.string(), std::to_string(edge), output.path().string(),
         std::to_string(options_.memoryLimit), std::to_string(seconds)},
        {"MALLOC_ARENA_MAX=2", "VIPS_CONCURRENCY=1", "VIPS_BLOCK_UNTRUSTED=1"});
  } catch (const Error&) {
    return std::nullopt;
  }
  auto status = DetachedProcess::waitForExit(pid, options_.timeLimit, stop);
  if (!status || *status != 0) return std::nullopt;
  return readLimited(output.path(), options_.outputLimit);
}

}  // namespace tarnwick::platform
