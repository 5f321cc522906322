# Included by tests / CMakeLists.txt with _exe naming this folder's test program: the feed
# server speaks TLS through OpenSSL's libssl.
target_link_libraries(${_exe} PRIVATE OpenSSL::SSL)
# The screens' tests click and type through Qt Test.
find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(${_exe} PRIVATE Qt6::Test)
# The install test lays out what the build made: every program is built first.
add_dependencies(${_exe} tarnwick tarnwick-fileprovider tarnwick-thumbnailer)
target_compile_definitions(${_exe} PRIVATE TARNWICK_CMAKE_COMMAND="${CMAKE_COMMAND}"
                                           TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}")
