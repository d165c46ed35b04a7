# Installs a Node project's packages with `npm ci` when its node_modules folder is missing or older than its
# package-lock.json; otherwise does nothing. The stamp is rewritten only after an install (or when it is
# missing), so what depends on it rebuilds only then. An install made by hand with the same lock counts:
# npm writes node_modules/.package-lock.json together with the lock.
#   cmake -DNPM=<npm> -DPROJECT_DIR=<folder> -DSTAMP=<file in the build folder> -P npm_ci.cmake
foreach(required NPM PROJECT_DIR STAMP)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "npm_ci.cmake: ${required} is not set")
  endif()
endforeach()
set(lock "${PROJECT_DIR}/package-lock.json")
set(installed "${PROJECT_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${lock}")
  message(FATAL_ERROR "npm_ci.cmake: ${PROJECT_DIR} has no package-lock.json")
endif()

set(up_to_date FALSE)
if(EXISTS "${installed}")
  file(TIMESTAMP "${lock}" locked_at "%s" UTC)
  file(TIMESTAMP "${installed}" installed_at "%s" UTC)
  # npm writes the two files within moments of each other, in either order.
  math(EXPR installed_at "${installed_at} + 2")
  if(installed_at GREATER_EQUAL locked_at)
    set(up_to_date TRUE)
  endif()
endif()

if(NOT up_to_date)
  message(STATUS "npm ci in ${PROJECT_DIR}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${PROJECT_DIR}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${PROJECT_DIR} (status ${status})")
  endif()
  file(TOUCH "${STAMP}")
elseif(NOT EXISTS "${STAMP}")
  file(TOUCH "${STAMP}")
endif()
