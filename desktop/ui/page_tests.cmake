# The page's tests, run in the page's build folder (build/desktop/ui) where
# the page build has copied the sources and npm ci has installed the packages.
# Included from desktop/CMakeLists.txt, which defines KAVRI_NPM, KAVRI_UI_WORK
# and KAVRI_UI_DIST.
set(KAVRI_PAGE_SHOTS ${PROJECT_BINARY_DIR}/desktop/page-screenshots)

# Type check of the page, its tests and its build configuration.
add_test(NAME page_typecheck
  COMMAND ${KAVRI_NPM} exec --offline -- tsc --noEmit -p .
  WORKING_DIRECTORY ${KAVRI_UI_WORK})

# Unit tests of the view flow, the host calls and the preview host in a
# simulated DOM.
add_test(NAME page_unit
  COMMAND ${KAVRI_NPM} exec --offline -- vitest run --config vitest.config.ts
  WORKING_DIRECTORY ${KAVRI_UI_WORK})

# The build output: the fifteen files and the fonts inlined in the sheet.
add_test(NAME page_build_output
  COMMAND ${KAVRI_NPM} exec --offline -- vitest run --config vitest.node.config.ts tests/build_output.test.ts
  WORKING_DIRECTORY ${KAVRI_UI_WORK})

# The built page and the daemon's browser page in Debian's Chromium. Both run
# inside a private network namespace: Chromium then reaches nothing but
# loopback, and the daemon's announcement and media ports stay inside.
add_test(NAME page_chromium
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network
          ${KAVRI_NPM} exec --offline -- vitest run --config vitest.node.config.ts tests/chromium/page.test.ts
  WORKING_DIRECTORY ${KAVRI_UI_WORK})
add_test(NAME page_daemon_browser
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network
          ${KAVRI_NPM} exec --offline -- vitest run --config vitest.node.config.ts tests/chromium/daemon_browser.test.ts
  WORKING_DIRECTORY ${KAVRI_UI_WORK})
# The phone's camera and microphone in Chromium, through the desktop's camera
# portal, against the real daemon and a real PipeWire server. Exits 77 (skip)
# where the PipeWire server or the portal cannot run.
add_test(NAME page_daemon_camera
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network
          ${PROJECT_SOURCE_DIR}/scripts/with-pipewire ${PROJECT_SOURCE_DIR}/scripts/with-camera-portal
          ${KAVRI_NPM} exec --offline -- vitest run --config vitest.node.config.ts tests/chromium/daemon_camera.test.ts
  WORKING_DIRECTORY ${KAVRI_UI_WORK})

set(page_env
  KAVRI_PAGE_DIST=${KAVRI_UI_DIST}
  KAVRI_PAGE_SHOTS=${KAVRI_PAGE_SHOTS}
  KAVRI_DAEMON=$<TARGET_FILE:kavri-daemon>
  KAVRICTL=$<TARGET_FILE:kavrictl>
  NO_COLOR=1)
set_tests_properties(page_typecheck page_unit page_build_output page_chromium page_daemon_browser page_daemon_camera
  PROPERTIES
  ENVIRONMENT "${page_env}"
  TIMEOUT 300
  LABELS page)
# Nothing native runs in these: the sanitizer tree need not repeat them.
set_tests_properties(page_typecheck page_unit page_build_output page_chromium PROPERTIES LABELS "page;no-sanitizer")
# Chromium and the page tests each want several cores; the screenshots
# folder is shared.
set_tests_properties(page_chromium page_daemon_browser PROPERTIES RESOURCE_LOCK kavri_page_chromium)
# The camera test also binds the fixed media ports, like the daemon's PipeWire
# test.
set_tests_properties(page_daemon_camera PROPERTIES RESOURCE_LOCK "kavri_page_chromium;media_ports" SKIP_RETURN_CODE 77)

# The page inside the real window (WebKitWebDriver under Xvfb) against the
# real daemon, with the window tests' WebDriver client. Each case starts the
# daemon or blocks its port on the fixed ports, so each runs in a private
# network namespace and never beside another window case.
find_program(KAVRI_PAGE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KAVRI_PAGE_WEBDRIVER WebKitWebDriver)
find_program(KAVRI_PAGE_XVFB Xvfb)
if(KAVRI_PAGE_PYTHON AND KAVRI_PAGE_WEBDRIVER AND KAVRI_PAGE_XVFB)
  foreach(kavri_page_case pair_and_stream demonstration_status phone_paired_while_running port_field offer_renewed
      markup_inert)
    add_test(NAME page_window.${kavri_page_case}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-private-network
              ${KAVRI_PAGE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/ui/tests/window/page_window_test.py ${kavri_page_case}
              $<TARGET_FILE:kavri-desktop> $<TARGET_FILE:kavri-daemon> $<TARGET_FILE:kavrictl>
              ${KAVRI_PAGE_SHOTS})
    set_tests_properties(page_window.${kavri_page_case} PROPERTIES TIMEOUT 180 LABELS page)
  endforeach()
endif()
