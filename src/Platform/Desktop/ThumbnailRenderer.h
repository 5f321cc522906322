#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tarnwick::platform {

// Turns a local file into a thumbnail: PNG data whose larger side is at most `edge` pixels.
// Nothing when the file cannot be read as an image (or, for the preview, as a document).
class ThumbnailRenderer {
 public:
  virtual ~ThumbnailRenderer() = default;
  // The file read as an image (PDF included), EXIF orientation applied.
  virtual std::optional<std::string> imageThumbnail(const std::filesystem::path& file, int edge,
                                                    std::stop_token stop = {}) = 0;
  // The first page of a document, for files the image reading could not show.
  virtual std::optional<std::string> previewThumbnail(const std::filesystem::path& file, int edge,
                                                      std::stop_token stop = {}) = 0;

  // The process's renderer (a DecoderProcessRenderer unless a test sets its own).
  static std::shared_ptr<ThumbnailRenderer> shared();
  static void setShared(std::shared_ptr<ThumbnailRenderer> renderer);
};

// Decodes in the thumbnail decoder program, one short-lived process per file, because the
// files come from remote servers: the decoder runs with an address-space and a CPU-time
// limit, is killed when it runs longer than the time limit, and a decoder that crashes or
// is killed means no thumbnail. Stopping the caller kills the decoder and throws
// CancellationError.
class DecoderProcessRenderer : public ThumbnailRenderer {
 public:
  struct Options {
    // The decoder; "tarnwick-thumbnailer" beside the running program when empty.
    std::filesystem::path executable;
    std::chrono::milliseconds timeLimit{20'000};
    std::uint64_t memoryLimit = 1ull << 30;
    // PNG data longer than this is dropped.
    std::uint64_t outputLimit = 32ull << 20;
  };
  DecoderProcessRenderer();
  explicit DecoderProcessRenderer(Options options);

  std::optional<std::string> imageThumbnail(const std::filesystem::path& file, int edge,
                                            std::stop_token stop = {}) override;
  std::optional<std::string> previewThumbnail(const std::filesystem::path& file, int edge,
                                              std::stop_token stop = {}) override;

  // "tarnwick-thumbnailer" in the folder of the running program.
  static std::filesystem::path defaultExecutable();

 private:
  std::optional<std::string> decode(const char* mode, const std::filesystem::path& file, int edge,
                                    std::stop_token stop);
  Options options_;
};

}  // namespace tarnwick::platform
