# The thumbnail tests make their image fixtures with libvips and run the real decoder.
target_link_libraries(${_exe} PRIVATE PkgConfig::VIPS)
add_dependencies(${_exe} tarnwick-thumbnailer)
