#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Foundation/Files.h"

// Small helpers shared by the whole-program benchmarks.
namespace tarnwick::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A file of `mebibytes` MiB whose blocks differ, so nothing on the way can shortcut them.
inline void writeMebibytes(const std::filesystem::path& path, size_t mebibytes) {
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (size_t i = 0; i < mebibytes; ++i) {
    block[0] = char(i);
    if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) std::exit(1);
  }
  ::close(fd);
}

// `count` empty files "file-<i>.txt" in `folder`, which is made first.
inline void makeEmptyFiles(const std::filesystem::path& folder, int count) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".txt"));
}

// The engine configuration in `container`: one remote, `name`, an alias of `folder`.
inline void writeAliasRemote(const std::filesystem::path& container, const std::string& name,
                             const std::filesystem::path& folder) {
  platform::createDirectories(container);
  std::ofstream(container / "rclone.conf")
      << "[" << name << "]\ntype = alias\nremote = " << folder.string() << "\n";
}

}  // namespace tarnwick::bench
