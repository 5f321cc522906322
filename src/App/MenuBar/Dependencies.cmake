# Included by the build with _target naming this folder's library: the screens are Qt 6
# Widgets (SVG for the icons, Network for the hand-over between two launches).
find_package(Qt6 REQUIRED COMPONENTS Widgets Network Svg)
target_link_libraries(${_target} PUBLIC Qt6::Widgets Qt6::Network Qt6::Svg)
target_compile_definitions(${_target} PRIVATE TARNWICK_VERSION="${PROJECT_VERSION}")
# The few classes that screen readers must tell apart by their own class name carry a
# meta-object (Q_OBJECT).
set_target_properties(${_target} PROPERTIES AUTOMOC ON)
