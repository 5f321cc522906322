# Included by the build with _target naming this folder's library. Every library above this one
# reaches these through it (the item index's SQLite, the engine client's requests and JSON).
target_link_libraries(${_target} PUBLIC
  Threads::Threads nlohmann_json::nlohmann_json CURL::libcurl OpenSSL::Crypto
  SQLite::SQLite3 ICU::uc ICU::i18n PkgConfig::PCRE2)
