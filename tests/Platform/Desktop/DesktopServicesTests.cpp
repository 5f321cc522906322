/*
 * Runs the desktop helpers against real files made at run time: a decoder renderer fed generated
 * JPEGs and PDFs, a thumbnail cache whose stored PNGs are read back from disk, and the plain
 * checks on web addresses and markup. The helpers in the unnamed namespace build the inputs, and
 * pngSize reads sizes straight from the output bytes, so a wrong result can't be hidden by the
 * image library that produced it. The cache test takes its PNG from the renderer, so a decoder
 * failure shows up there as well.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <fstream>
#include <sstream>

#include "Platform/CloudSync/Crypto.h"
#include "Platform/Desktop/ThumbnailCache.h"
#include "Platform/Desktop/ThumbnailRenderer.h"
#include "Platform/Desktop/UserNotifications.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/DetachedProcess.h"
#include "Platform/Foundation/Error.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace tarnwick::platform;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::writeTextFile;

namespace {

// Width and height from a PNG's header chunk.
std::pair<int, int> pngSize(const std::string& png) {
  // PNG numbers are big-endian: bytes 0, 0, 1, 0 give 256. Without the casts a byte above 127
  // could be sign-extended and overwrite the higher bits.
  auto number = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) |
           (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  // Eight signature bytes and a four-byte chunk length put the chunk name at 12, the width at 16
  // and the height at 20. The length is tested first because substr throws when its start lies
  // past the end.
  if (png.size() < 24 || png.substr(12, 4) != "IHDR") return {0, 0};
  return {number(16), number(20)};
}

// A 40 × 20 JPEG whose EXIF orientation (6) says: turn it a quarter clockwise to show it.
void writeRotatedJPEG(const std::filesystem::path& file) {
  // The static starts libvips once, on the first call from whichever test gets here first. The
  // ASSERT macros return from this function only, so the calling test carries on after a failure
  // here.
  static bool started = VIPS_INIT("tests") == 0;
  ASSERT_TRUE(started);
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, 40, 20, "bands", 3, nullptr), 0);
  // Only the metadata changes; the stored pixels stay 40 wide and 20 high. A decoder that ignores
  // the tag is therefore told apart by its output size.
  vips_image_set_int(black, "orientation", 6);
  ASSERT_EQ(vips_jpegsave(black, file.c_str(), nullptr), 0);
  g_object_unref(black);
}

// A one-page PDF of 200 × 100 points (or the size given), with the cross-reference table
// poppler needs.
std::string onePagePDF(const std::string& size = "200 100") {
  // An object's number is its place in this list plus one, so the references 2 0 R and 3 0 R
  // depend on the order.
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                   "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + size + "] >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at the object's first byte: 9 for the
    // first one, just after the header line, and 58 for the second.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj " + objects[i] + " endobj\n";
  }
  auto xref = pdf.size();
  // Four entries: the free entry 0 and the three objects. Each must be exactly 20 bytes long,
  // which is why a space stands before the newline.
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer << /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::filesystem::path script(const TemporaryDirectory& folder, const std::string& name,
                             const std::string& body) {
  auto path = folder.path() / name;
  writeTextFile(path, "#!/bin/sh\n" + body + "\n");
  // The file is started as a program, so it needs the execute bit as well as its #! line.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace

TEST(ThumbnailDecoder, ImagesArePngWithTheirOrientationAndPdfPagesRender) {
  TemporaryDirectory folder;
  DecoderProcessRenderer renderer;
  auto jpeg = folder.path() / "-photo.jpg";  // a name that looks like an option
  writeRotatedJPEG(jpeg);
  auto image = renderer.imageThumbnail(jpeg, 256);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->substr(1, 3), "PNG");
  // The quarter turn swaps the sides. Both are below 256, so this also shows that a small image
  // isn't enlarged.
  EXPECT_EQ(pngSize(*image), (std::pair<int, int>{20, 40}));

  auto pdf = folder.path() / "paper.pdf";
  writeTextFile(pdf, onePagePDF());
  // Both entry points must accept a PDF and agree on the size: the longer side, 200, shrinks to
  // 100 and the other follows to 50.
  for (bool preview : {false, true}) {
    auto page = preview ? renderer.previewThumbnail(pdf, 100) : renderer.imageThumbnail(pdf, 100);
    ASSERT_TRUE(page);
    EXPECT_EQ(pngSize(*page), (std::pair<int, int>{100, 50}));
  }

  // A page of a few hundred metres renders at the size asked for, well within the limits,
  // not at full size first.
  auto poster = folder.path() / "poster.pdf";
  writeTextFile(poster, onePagePDF("1000000 500000"));
  auto small = renderer.previewThumbnail(poster, 256);
  ASSERT_TRUE(small);
  EXPECT_EQ(pngSize(*small), (std::pair<int, int>{256, 128}));

  // What is no image gets nothing, and the decoder leaves no output file behind.
  auto text = folder.path() / "notes.jpg";
  writeTextFile(text, "not an image");
  // The name ends in .jpg, so the refusal has to come from the content. The next line shows that
  // the preview call yields nothing for a JPEG, though imageThumbnail accepts the same file.
  EXPECT_FALSE(renderer.imageThumbnail(text, 256));
  EXPECT_FALSE(renderer.previewThumbnail(jpeg, 256));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    left.push_back(entry.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"-photo.jpg", "notes.jpg", "paper.pdf", "poster.pdf"}));
}

TEST(ThumbnailDecoder, ADecoderThatHangsOrCrashesMeansNoThumbnail) {
  TemporaryDirectory folder;
  auto input = folder.path() / "a.png";
  writeTextFile(input, "x");
  DecoderProcessRenderer::Options hanging;
  // With exec, sleep replaces the shell and keeps its process ID, so killing that process leaves
  // no sleeping child behind.
  hanging.executable = script(folder, "hang", "exec sleep 600");
  hanging.timeLimit = std::chrono::milliseconds(200);
  EXPECT_FALSE(DecoderProcessRenderer(hanging).imageThumbnail(input, 256));

  DecoderProcessRenderer::Options crashing;
  // $$ is the shell's own process ID, so the decoder dies from a signal and never returns an exit
  // status.
  crashing.executable = script(folder, "crash", "kill -SEGV $$");
  EXPECT_FALSE(DecoderProcessRenderer(crashing).imageThumbnail(input, 256));

  // Cancelling kills the decoder at once.
  std::stop_source stop;
  // Stopped before the call begins. Cancelling must throw, unlike the time limit and the crash,
  // which give an empty result.
  stop.request_stop();
  EXPECT_THROW(DecoderProcessRenderer(hanging).imageThumbnail(input, 256, stop.get_token()),
               CancellationError);
  auto pid = DetachedProcess::spawn(hanging.executable, {}, {});
  std::stop_source later;
  std::jthread canceller([&] { later.request_stop(); });
  // The child sleeps for ten minutes and the wait allows five, so a quick return can only come
  // from the stop request. That may arrive before or during the wait, and both must throw.
  EXPECT_THROW(DetachedProcess::waitForExit(pid, std::chrono::minutes(5), later.get_token()),
               CancellationError);
}

TEST(ThumbnailCache, StoresWhereFileManagersLookAndKnowsWhatIsCurrent) {
  EXPECT_EQ(ThumbnailCache::uri("/home/me/Tarnwick/My Drive/a#b;c%.png"),
            "file:///home/me/Tarnwick/My%20Drive/a%23b;c%25.png");
  // Escaping works on UTF-8 bytes, so one accented letter becomes two escapes.
  EXPECT_EQ(ThumbnailCache::uri("/d/\xC3\xA9t\xC3\xA9.jpg"), "file:///d/%C3%A9t%C3%A9.jpg");

  TemporaryDirectory folder;
  ThumbnailCache cache(folder.path() / "thumbnails");
  auto uri = ThumbnailCache::uri("/drives/photo.jpg");
  EXPECT_EQ(cache.path(uri, ThumbnailCache::Size::large),
            folder.path() / "thumbnails" / "large" / "aacb77e81e7fea79a88bb30f05047692.png")
      << "the MD5 of the URI";
  // Nothing has been stored yet, and a missing file counts as not current without an error.
  EXPECT_FALSE(cache.isCurrent(uri, 1700000000, ThumbnailCache::Size::large));
  EXPECT_THROW(cache.store(uri, 1, ThumbnailCache::Size::large, "not png"), Error);

  TemporaryDirectory images;
  auto jpeg = images.path() / "p.jpg";
  writeRotatedJPEG(jpeg);
  auto png = DecoderProcessRenderer().imageThumbnail(jpeg, 128).value();
  cache.store(uri, 1700000000, ThumbnailCache::Size::normal, png);
  auto stored = cache.path(uri, ThumbnailCache::Size::normal);
  std::ifstream in(stored, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto text = ThumbnailCache::textOf(bytes);
  // The URI and the modification time travel inside the PNG as text, and adding them must leave
  // the picture's size alone.
  EXPECT_EQ(text["Thumb::URI"], uri);
  EXPECT_EQ(text["Thumb::MTime"], "1700000000");
  EXPECT_EQ(pngSize(bytes), pngSize(png));
  EXPECT_TRUE(cache.isCurrent(uri, 1700000000, ThumbnailCache::Size::normal));
  // One second's difference in the modification time is enough to make the stored thumbnail out of
  // date.
  EXPECT_FALSE(cache.isCurrent(uri, 1700000001, ThumbnailCache::Size::normal));
  EXPECT_EQ(std::filesystem::status(stored).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(
      std::filesystem::status(stored.parent_path()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);
  // libvips reads the tagged file back as the same image.
  EXPECT_TRUE(DecoderProcessRenderer().imageThumbnail(stored, 128));

  // A fresh home has no cache folder yet: it is made, private to the user.
  ThumbnailCache fresh(folder.path() / "home" / ".cache" / "thumbnails");
  fresh.store(uri, 1700000000, ThumbnailCache::Size::large, png);
  EXPECT_TRUE(fresh.isCurrent(uri, 1700000000, ThumbnailCache::Size::large));
  // Looks at the parent folder, not the last one: the folders created on the way must be private
  // too.
  EXPECT_EQ(std::filesystem::status(folder.path() / "home" / ".cache").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(DesktopServices, OnlyWebAddressesOpenAndMarkupIsEscaped) {
  struct Case {
    const char* address;
    bool opens;
  } cases[] = {{"https://www.dropbox.com/home", true}, {"HTTP://example.com/", true},
               {"file:///etc/passwd", false},          {"javascript:alert(1)", false},
               {"smb://server/share", false},          {"ftp://example.com/", false}};
  for (const auto& c : cases) {
    auto url = URL::parse(c.address);
    // Every address has to parse, so a false below comes from isWebAddress and not from a
    // malformed URL. The upper-case HTTP shows that the scheme's case doesn't matter.
    ASSERT_TRUE(url.has_value()) << c.address;
    EXPECT_EQ(Workspace::isWebAddress(*url), c.opens) << c.address;
  }
  // An ampersand produced by escaping must not be escaped again, or the < would end up as
  // &amp;lt;.
  EXPECT_EQ(FreedesktopNotificationCenter::escapeMarkup("https://x/?a=1&b=<2>"),
            "https://x/?a=1&amp;b=&lt;2&gt;");
}
