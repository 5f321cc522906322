# Included by the build with _target naming this folder's library: user notifications speak to
# the session bus through sd-bus.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(${_target} PUBLIC PkgConfig::SYSTEMD)
