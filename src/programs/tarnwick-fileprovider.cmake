# The drive host: serves every registered drive as a folder.
add_executable(tarnwick-fileprovider ${CMAKE_SOURCE_DIR}/src/programs/tarnwick-fileprovider/main.cpp)
target_link_libraries(tarnwick-fileprovider PRIVATE tarnwick_DriveHost)
add_dependencies(tarnwick-fileprovider tarnwick_resources)
