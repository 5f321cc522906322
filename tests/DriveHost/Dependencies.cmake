# The drive host's tests also drive the real provider and the engine's test support.
target_include_directories(${_exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# The program's own test starts the built drive host; the thumbnail tests scale with the
# real decoder.
add_dependencies(${_exe} tarnwick-fileprovider tarnwick-thumbnailer)
