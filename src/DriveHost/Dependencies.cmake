# Included by the build with _target naming this folder's library.
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
target_link_libraries(${_target} PUBLIC PkgConfig::FUSE3)
