// tarnwick-thumbnailer <image|page> <input file> <edge> <output file> <memory bytes> <cpu seconds>
//
// Decodes one file that came from a remote server and writes a PNG whose larger side is at
// most <edge> pixels, EXIF orientation applied. "image" lets libvips pick the loader (images
// and PDF); "page" renders the first page of a document. Exit status 0: written; 1: the file
// could not be read; 2: wrong arguments. The limits are set before the file is opened.
#include <sys/resource.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool parseNumber(const char* text, unsigned long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

void limit(int resource, rlim_t value) {
  rlimit limits{value, value};
  setrlimit(resource, &limits);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  std::string mode = argv[1];
  const char* input = argv[2];
  const char* output = argv[4];
  unsigned long long edge = 0, memory = 0, seconds = 0;
  if ((mode != "image" && mode != "page") || !parseNumber(argv[3], edge) || edge == 0 ||
      edge > 4096 || !parseNumber(argv[5], memory) || !parseNumber(argv[6], seconds))
    return 2;

#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow memory needs more address space than any useful limit; the
  // sanitizer builds keep the CPU-time and the caller's time limits.
  memory = 0;
#endif
  limit(RLIMIT_CORE, 0);
  if (memory > 0) limit(RLIMIT_AS, memory);
  if (seconds > 0) limit(RLIMIT_CPU, seconds);
  // A PNG of at most 4096 × 4096 pixels stays far below this.
  limit(RLIMIT_FSIZE, 256ull << 20);

  setenv("VIPS_CONCURRENCY", "1", 1);
  if (VIPS_INIT(argv[0])) return 1;
  // Only the loaders meant for untrusted input (no ImageMagick and the like), and poppler
  // for PDF, which libvips counts among the others; it runs inside this process's limits.
  vips_block_untrusted_set(TRUE);
  vips_operation_block_set("VipsForeignLoadPdf", FALSE);
  vips_cache_set_max(0);

  int size = static_cast<int>(edge);
  VipsImage* thumbnail = nullptr;
  int failed = 0;
  if (mode == "image") {
    failed =
        vips_thumbnail(input, &thumbnail, size, "height", size, "size", VIPS_SIZE_DOWN, nullptr);
  } else {
    // Opening reads only the page's size; it is then rendered at the size asked for, as a
    // page of a few metres would take minutes and gigabytes at full size.
    VipsImage* page = nullptr;
    failed = vips_pdfload(input, &page, "page", 0, "n", 1, nullptr);
    if (!failed) {
      double longest = std::max(vips_image_get_width(page), vips_image_get_height(page));
      g_object_unref(page);
      page = nullptr;
      // Its size was read at 72 dots per inch; the loader takes no resolution below 0.001
      // (and ignores one out of range, rendering at full size).
      double dpi = longest > size ? std::max(0.001, 72.0 * size / longest) : 72.0;
      failed = vips_pdfload(input, &page, "page", 0, "n", 1, "dpi", dpi, nullptr);
    }
    if (!failed) {
      failed = vips_thumbnail_image(page, &thumbnail, size, "height", size, "size", VIPS_SIZE_DOWN,
                                    nullptr);
      g_object_unref(page);
    }
  }
  if (failed) {
    std::fputs(vips_error_buffer(), stderr);
    vips_shutdown();
    return 1;
  }
  failed = vips_pngsave(thumbnail, output, "strip", TRUE, nullptr);
  g_object_unref(thumbnail);
  vips_shutdown();
  return failed ? 1 : 0;
}
