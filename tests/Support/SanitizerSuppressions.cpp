// Fontconfig, which Qt loads to lay out text, keeps its configuration caches until the process
// ends and never frees them; the leak checker would fail every test that draws text.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
