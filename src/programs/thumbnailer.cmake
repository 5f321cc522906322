# The thumbnail decoder: a small program of its own, so that a file from a remote server is
# only ever decoded in a short-lived process with limits, never in the drive host.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
add_executable(tarnwick-thumbnailer ${CMAKE_SOURCE_DIR}/src/programs/thumbnailer/ThumbnailerMain.cpp)
target_link_libraries(tarnwick-thumbnailer PRIVATE PkgConfig::VIPS)
# Installed beside the drive host, which starts it from its own folder.
include(GNUInstallDirs)
install(TARGETS tarnwick-thumbnailer RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/tarnwick)
