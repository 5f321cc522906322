# Included by the build with _target naming this folder's library: the import reads bookmark
# files, which are property lists.
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
target_link_libraries(${_target} PRIVATE PkgConfig::PLIST)
