# Included by the build with _target naming this folder's library.
target_link_libraries(${_target} PUBLIC
  Threads::Threads nlohmann_json::nlohmann_json CURL::libcurl OpenSSL::Crypto
  SQLite::SQLite3 ICU::uc ICU::i18n PkgConfig::PCRE2)

# User notifications speak to the session bus through sd-bus.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(${_target} PUBLIC PkgConfig::SYSTEMD)
