# Installs the browser test's npm packages (package-lock.json) into a build
# directory, once per lock file content:
#   cmake -DSOURCE=<tests/console> -DDIR=<build dir> -DNPM=<npm> [-DPACKAGE=<one of them>] -P npm_setup.cmake
# PACKAGE (default playwright-core) is the one whose presence says the install is whole.
cmake_minimum_required(VERSION 3.25)
if(NOT PACKAGE)
  set(PACKAGE playwright-core)
endif()

file(SHA256 "${SOURCE}/package-lock.json" lockHash)
set(stamp "${DIR}/node_modules/.installed-lock")
if(EXISTS "${stamp}" AND EXISTS "${DIR}/node_modules/${PACKAGE}/package.json")
  file(READ "${stamp}" installed)
  if(installed STREQUAL lockHash)
    return()
  endif()
endif()

file(COPY "${SOURCE}/package.json" "${SOURCE}/package-lock.json" DESTINATION "${DIR}")
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error WORKING_DIRECTORY "${DIR}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DIR}: ${status}")
endif()
file(WRITE "${stamp}" "${lockHash}")
