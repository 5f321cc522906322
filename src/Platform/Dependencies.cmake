# Included by the build with _target naming this folder's library.
target_link_libraries(${_target} PUBLIC
  Threads::Threads nlohmann_json::nlohmann_json CURL::libcurl OpenSSL::Crypto
  SQLite::SQLite3 ICU::uc ICU::i18n PkgConfig::PCRE2)
