# Included by tests / CMakeLists.txt with _exe naming this folder's test program: the
# screens' tests click and type through Qt Test.
tarnwick_screen_tests(${_exe})
# The install test lays out what the build made: every program is built first.
add_dependencies(${_exe} tarnwick tarnwick-fileprovider tarnwick-thumbnailer)
target_compile_definitions(${_exe} PRIVATE TARNWICK_CMAKE_COMMAND="${CMAKE_COMMAND}"
                                           TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}")
