# Runs the dashboard's Vite build (cmake -P). Installs the npm packages first when
# the lock file is newer than node_modules, then checks that the output is exactly
# the five files the daemon embeds.
# Inputs: NPM, NODE, SOURCE_DIR, DIST_DIR, BUILD_ENV (list of NAME=value).

cmake_minimum_required(VERSION 3.25)

# A failed build leaves no output behind, so the next build runs again.
macro(fail_build)
  file(REMOVE_RECURSE ${DIST_DIR})
  message(FATAL_ERROR ${ARGN})
endmacro()

set(marker ${SOURCE_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${marker} OR ${SOURCE_DIR}/package-lock.json IS_NEWER_THAN ${marker})
  execute_process(
    COMMAND ${NPM} ci --prefer-offline --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE npm_status)
  if(NOT npm_status EQUAL 0)
    message(FATAL_ERROR "npm ci in ${SOURCE_DIR} failed (${npm_status})")
  endif()
endif()

foreach(assignment ${BUILD_ENV})
  string(FIND "${assignment}" "=" split)
  string(SUBSTRING "${assignment}" 0 ${split} name)
  math(EXPR value_start "${split} + 1")
  string(SUBSTRING "${assignment}" ${value_start} -1 value)
  set(ENV{${name}} "${value}")
endforeach()
set(ENV{TARVION_DASHBOARD_OUT} ${DIST_DIR})

execute_process(
  COMMAND ${NODE} node_modules/vite/bin/vite.js build --logLevel warn
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE vite_status)
if(NOT vite_status EQUAL 0)
  fail_build("vite build of the dashboard failed (${vite_status})")
endif()

file(GLOB_RECURSE produced RELATIVE ${DIST_DIR} ${DIST_DIR}/*)
list(SORT produced)
set(expected_fixed icon-dark.svg icon.svg index.html)
set(scripts "")
set(styles "")
set(unexpected "")
foreach(file ${produced})
  if(file MATCHES "^assets/index-[A-Za-z0-9_-]+\\.js$")
    list(APPEND scripts ${file})
  elseif(file MATCHES "^assets/index-[A-Za-z0-9_-]+\\.css$")
    list(APPEND styles ${file})
  elseif(NOT file IN_LIST expected_fixed)
    list(APPEND unexpected ${file})
  endif()
endforeach()
foreach(file ${expected_fixed})
  if(NOT file IN_LIST produced)
    list(APPEND unexpected "missing ${file}")
  endif()
endforeach()
list(LENGTH scripts script_count)
list(LENGTH styles style_count)
if(NOT script_count EQUAL 1 OR NOT style_count EQUAL 1 OR unexpected)
  fail_build("The dashboard build must produce exactly index.html, icon.svg, icon-dark.svg, "
    "assets/index-<hash>.js and assets/index-<hash>.css; it produced: ${produced} ${unexpected}")
endif()
file(READ ${DIST_DIR}/index.html shell)
if(NOT shell MATCHES "/${scripts}\"" OR NOT shell MATCHES "/${styles}\"")
  fail_build("index.html does not name ${scripts} and ${styles}")
endif()
