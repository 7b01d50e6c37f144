# The real window under Xvfb, driven by WebKitWebDriver: one CTest test per
# case, each in a private network namespace with its own Xvfb (the embedded
# daemon binds the fixed ports 50051 and 8443). The system Python, which has
# Debian's grpcio for the raw control-service checks.
find_program(KAVRI_WINDOW_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KAVRI_WEBDRIVER WebKitWebDriver)
find_program(KAVRI_XVFB Xvfb)
# The portal's settings interface, served on a private session bus by the
# theme case.
add_executable(kavri_fake_portal tests/fake_portal.cpp)
target_link_libraries(kavri_fake_portal PRIVATE PkgConfig::DBUS kavri_warnings)
if(KAVRI_WINDOW_PYTHON AND KAVRI_WEBDRIVER AND KAVRI_XVFB)
  foreach(kavri_window_case
      page_and_bridge external_daemon signaling_port_taken not_a_daemon control_port_unbindable theme
      drag_region no_display lan_address web_process_crash paired_file_held)
    add_test(NAME KavriWindow.${kavri_window_case}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network
              ${KAVRI_WINDOW_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/window_test.py ${kavri_window_case}
              $<TARGET_FILE:kavri-desktop> $<TARGET_FILE:kavri-daemon> ${CMAKE_CURRENT_BINARY_DIR}/screenshots
              $<TARGET_FILE:kavri_fake_portal>)
    set_tests_properties(KavriWindow.${kavri_window_case} PROPERTIES TIMEOUT 180 LABELS window)
  endforeach()
endif()
