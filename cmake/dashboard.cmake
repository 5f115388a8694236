# The dashboard application (dashboard/): npm dependencies, the Vite build into
# ${CMAKE_BINARY_DIR}/dashboard/dist, and its vitest suite. The host names and
# addresses it needs are read from src/config/constants.hpp and handed to Vite.

find_program(TARVION_NPM npm REQUIRED)
find_program(TARVION_NODE node REQUIRED)

set(TARVION_DASHBOARD_DIR ${CMAKE_SOURCE_DIR}/dashboard)
set(TARVION_DASHBOARD_DIST ${CMAKE_BINARY_DIR}/dashboard/dist)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/config/constants.hpp)
file(READ ${CMAKE_SOURCE_DIR}/src/config/constants.hpp TARVION_CONSTANTS_TEXT)
set(TARVION_DASHBOARD_ENV "")
foreach(pair
    kDashboardHost:TARVION_DASHBOARD_HOST
    kIpfsHost:TARVION_IPFS_HOST
    kDefaultConsensusRpc:TARVION_DEFAULT_CONSENSUS_RPC
    kDefaultExecutionRpc:TARVION_DEFAULT_EXECUTION_RPC
    kAppDirectoryName:TARVION_APP_DIRECTORY_NAME
    kDelegatedRoutingBase:TARVION_DELEGATED_ROUTING_BASE
    kBeaconExplorerBase:TARVION_BEACON_EXPLORER_BASE)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 constant)
  list(GET pair 1 variable)
  if(NOT TARVION_CONSTANTS_TEXT MATCHES "std::string_view ${constant} = \"([^\"]+)\";")
    message(FATAL_ERROR "src/config/constants.hpp has no ${constant}")
  endif()
  list(APPEND TARVION_DASHBOARD_ENV "${variable}=${CMAKE_MATCH_1}")
endforeach()

# Every file under dashboard/ except installed packages and local build output.
file(GLOB TARVION_DASHBOARD_ENTRIES LIST_DIRECTORIES true CONFIGURE_DEPENDS ${TARVION_DASHBOARD_DIR}/*)
set(TARVION_DASHBOARD_SOURCES "")
foreach(entry ${TARVION_DASHBOARD_ENTRIES})
  get_filename_component(entry_name ${entry} NAME)
  if(entry_name STREQUAL "node_modules" OR entry_name STREQUAL "dist")
    continue()
  endif()
  if(IS_DIRECTORY ${entry})
    file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${entry}/*)
    list(APPEND TARVION_DASHBOARD_SOURCES ${nested})
  else()
    list(APPEND TARVION_DASHBOARD_SOURCES ${entry})
  endif()
endforeach()

add_custom_command(
  OUTPUT ${TARVION_DASHBOARD_DIST}/index.html
  COMMAND ${CMAKE_COMMAND}
    -DNPM=${TARVION_NPM} -DNODE=${TARVION_NODE}
    -DSOURCE_DIR=${TARVION_DASHBOARD_DIR} -DDIST_DIR=${TARVION_DASHBOARD_DIST}
    "-DBUILD_ENV=${TARVION_DASHBOARD_ENV}"
    -P ${CMAKE_SOURCE_DIR}/cmake/dashboard_build.cmake
  DEPENDS ${TARVION_DASHBOARD_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/dashboard_build.cmake
  COMMENT "Building the dashboard application"
  VERBATIM)
add_custom_target(tarvion_dashboard ALL DEPENDS ${TARVION_DASHBOARD_DIST}/index.html)

if(TARVION_TESTS)
  enable_testing()
  add_test(NAME dashboard_vitest
    COMMAND ${TARVION_NODE} node_modules/vitest/vitest.mjs run
    WORKING_DIRECTORY ${TARVION_DASHBOARD_DIR})
  set_tests_properties(dashboard_vitest PROPERTIES ENVIRONMENT "${TARVION_DASHBOARD_ENV}" TIMEOUT 300)

  # The built app in headless Chromium (Debian's package, installed by scripts/setup).
  find_program(TARVION_CHROMIUM chromium)
  if(NOT TARVION_CHROMIUM)
    message(WARNING "chromium not found: dashboard_browser will fail until scripts/setup has run")
    set(TARVION_CHROMIUM /usr/bin/chromium)
  endif()
  # Under a virtual display, so the screen tests' desktop viewport has a hover-capable
  # pointer (a headless browser reports none).
  find_program(TARVION_XVFB_RUN xvfb-run)
  if(NOT TARVION_XVFB_RUN)
    message(WARNING "xvfb-run not found: dashboard_browser will fail until scripts/setup has run")
    set(TARVION_XVFB_RUN /usr/bin/xvfb-run)
  endif()
  add_test(NAME dashboard_browser
    COMMAND ${TARVION_XVFB_RUN} -a -s "-screen 0 1920x1200x24" ${TARVION_NODE} --test e2e/
    WORKING_DIRECTORY ${TARVION_DASHBOARD_DIR})
  set_tests_properties(dashboard_browser PROPERTIES
    ENVIRONMENT "TARVION_DASHBOARD_DIST=${TARVION_DASHBOARD_DIST};TARVION_CHROMIUM=${TARVION_CHROMIUM}"
    TIMEOUT 600)
endif()
