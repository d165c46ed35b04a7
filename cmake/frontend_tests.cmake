# The front end's checks as CTest tests (label frontend): one test per Vitest file, named frontend/<path>, and the
# lint and format checks. They run in PELMAR_FRONTEND_DIR (set by frontend_assets.cmake) once its npm packages are
# installed; a new test file is picked up at the next build, without editing this file.
find_program(NPX_PROGRAM npx REQUIRED)

add_test(NAME frontend_npm_packages
  COMMAND "${CMAKE_COMMAND}" -DNPM=${NPM_PROGRAM} -DPROJECT_DIR=${PELMAR_FRONTEND_DIR}
          -DSTAMP=${CMAKE_CURRENT_BINARY_DIR}/frontend-tests-npm-ci.stamp
          -P "${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake")
set_tests_properties(frontend_npm_packages PROPERTIES LABELS frontend FIXTURES_SETUP frontend_npm TIMEOUT 600)

file(GLOB_RECURSE frontend_test_files CONFIGURE_DEPENDS RELATIVE "${PELMAR_FRONTEND_DIR}"
  "${PELMAR_FRONTEND_DIR}/src/*.test.ts")
foreach(test_file IN LISTS frontend_test_files)
  # --no: never download vitest when the packages are missing; "--" keeps npx from reading the arguments.
  add_test(NAME frontend/${test_file}
    COMMAND "${NPX_PROGRAM}" --no -- vitest run "${test_file}"
    WORKING_DIRECTORY "${PELMAR_FRONTEND_DIR}")
  set_tests_properties(frontend/${test_file} PROPERTIES LABELS frontend FIXTURES_REQUIRED frontend_npm TIMEOUT 120
    ENVIRONMENT NO_COLOR=1)
endforeach()

add_test(NAME frontend_lint COMMAND "${NPM_PROGRAM}" run --silent lint WORKING_DIRECTORY "${PELMAR_FRONTEND_DIR}")
add_test(NAME frontend_format COMMAND "${NPM_PROGRAM}" run --silent format:check
  WORKING_DIRECTORY "${PELMAR_FRONTEND_DIR}")
set_tests_properties(frontend_lint frontend_format PROPERTIES
  LABELS frontend FIXTURES_REQUIRED frontend_npm TIMEOUT 300 ENVIRONMENT NO_COLOR=1)
