# Included by the build with _target naming this folder's library: a second launch hands over
# to the first through Qt Network's local socket.
find_package(Qt6 REQUIRED COMPONENTS Network)
target_link_libraries(${_target} PUBLIC Qt6::Network)
