# Included by the build with _target naming this folder's library: the version the update check
# compares when the bundle names none.
target_compile_definitions(${_target} PRIVATE TARNWICK_VERSION="${PROJECT_VERSION}")
