# Included by tests / CMakeLists.txt with _exe naming this folder's test program: the screens'
# tests click and type through Qt Test.
find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(${_exe} PRIVATE Qt6::Test)
# The browser's preview renders pictures through the thumbnail decoder beside the program.
add_dependencies(${_exe} tarnwick-thumbnailer)
