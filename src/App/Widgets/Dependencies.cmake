# Included by the build with _target naming this folder's library: the screens are Qt 6
# Widgets (SVG for the icons), and every screen's folder reaches Qt through this one.
find_package(Qt6 REQUIRED COMPONENTS Widgets Svg)
target_link_libraries(${_target} PUBLIC Qt6::Widgets Qt6::Svg)
# The few classes that screen readers must tell apart by their own class name carry a
# meta-object (Q_OBJECT).
set_target_properties(${_target} PROPERTIES AUTOMOC ON)
