# The application: the tray icon and its windows.
add_executable(tarnwick ${CMAKE_CURRENT_LIST_DIR}/tarnwick.cpp)
# Every library: the screens of the setup sheets and the main window register themselves
# with the tray's application in main.
target_link_libraries(tarnwick PRIVATE ${TARNWICK_LIBRARIES})
add_dependencies(tarnwick tarnwick_resources)

# Build settings read beside the programs (the version the update check compares).
configure_file(${CMAKE_SOURCE_DIR}/packaging/Info.json.in ${TARNWICK_OUTPUT_DIR}/Info.json @ONLY)

# Installed as the programs run from the build: the programs, Info.json and Resources side by
# side in one folder, with the command, the desktop entry and the icon where the desktop
# looks for them.
include(GNUInstallDirs)
set(TARNWICK_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/tarnwick)
install(TARGETS tarnwick RUNTIME DESTINATION ${TARNWICK_INSTALL_DIR})
install(FILES ${TARNWICK_OUTPUT_DIR}/Info.json DESTINATION ${TARNWICK_INSTALL_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION ${TARNWICK_INSTALL_DIR}/Resources)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"../${TARNWICK_INSTALL_DIR}/tarnwick\"
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarnwick\" SYMBOLIC)")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarnwick.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/tarnwick.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The tray's icon, which panels look up by name and draw in their own colours.
install(FILES ${CMAKE_SOURCE_DIR}/resources/MenuBarIcon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps
        RENAME tarnwick-symbolic.svg)
