# Included by the build with _target naming this folder's library: the screens are Qt 6
# Widgets.
find_package(Qt6 REQUIRED COMPONENTS Widgets Svg)
target_link_libraries(${_target} PUBLIC Qt6::Widgets Qt6::Svg)
# The import reads bookmark files, which are property lists.
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
target_link_libraries(${_target} PRIVATE PkgConfig::PLIST)
