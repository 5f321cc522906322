#Included by the build with _target naming this folder's library: the screens are Qt 6
#Widgets.
find_package(Qt6 REQUIRED COMPONENTS Widgets Svg)
    target_link_libraries(${_target} PUBLIC Qt6::Widgets Qt6::Svg)
