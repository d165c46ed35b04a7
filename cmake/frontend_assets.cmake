# The embedded front end: `npm ci` when needed, `npm run build` when a front-end source changed, then
# tools/embed_assets.mjs turns the build output into a C++ source of Brotli-compressed files and script
# hashes, compiled into the library pelmar_desktop_assets.
find_program(NPM_PROGRAM npm REQUIRED)
find_program(NODE_PROGRAM node REQUIRED)

set(PELMAR_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/frontend" CACHE PATH "The front end's source folder")
set(frontend_dist "${PELMAR_FRONTEND_DIR}/dist")
set(npm_stamp "${CMAKE_CURRENT_BINARY_DIR}/frontend-npm-ci.stamp")
set(build_stamp "${CMAKE_CURRENT_BINARY_DIR}/frontend-build.stamp")
set(assets_source "${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp")

# Runs at every build; touches the stamp only when it installed something.
add_custom_target(frontend_packages
  COMMAND "${CMAKE_COMMAND}" -DNPM=${NPM_PROGRAM} -DPROJECT_DIR=${PELMAR_FRONTEND_DIR} -DSTAMP=${npm_stamp}
          -P "${PROJECT_SOURCE_DIR}/cmake/npm_ci.cmake"
  BYPRODUCTS "${npm_stamp}"
  COMMENT "Checking the front end's npm packages"
  VERBATIM)

file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS
  "${PELMAR_FRONTEND_DIR}/src/*" "${PELMAR_FRONTEND_DIR}/public/*")
file(GLOB frontend_config CONFIGURE_DEPENDS
  "${PELMAR_FRONTEND_DIR}/index.html" "${PELMAR_FRONTEND_DIR}/package.json" "${PELMAR_FRONTEND_DIR}/vite.config.*"
  "${PELMAR_FRONTEND_DIR}/tsconfig*.json" "${PELMAR_FRONTEND_DIR}/env.d.ts")

add_custom_command(
  OUTPUT "${build_stamp}"
  COMMAND "${NPM_PROGRAM}" run build
  COMMAND "${CMAKE_COMMAND}" -E touch "${build_stamp}"
  WORKING_DIRECTORY "${PELMAR_FRONTEND_DIR}"
  DEPENDS "${npm_stamp}" frontend_packages ${frontend_sources} ${frontend_config}
  COMMENT "Building the front end"
  VERBATIM)

add_custom_command(
  OUTPUT "${assets_source}"
  COMMAND "${NODE_PROGRAM}" "${PROJECT_SOURCE_DIR}/tools/embed_assets.mjs" "${frontend_dist}" "${assets_source}"
  DEPENDS "${build_stamp}" "${PROJECT_SOURCE_DIR}/tools/embed_assets.mjs"
  COMMENT "Embedding the front end"
  VERBATIM)

add_library(pelmar_desktop_assets STATIC "${assets_source}")
target_link_libraries(pelmar_desktop_assets PUBLIC pelmar_desktop)
# The compressed files are long string literals on purpose.
set_source_files_properties("${assets_source}" PROPERTIES COMPILE_OPTIONS "-Wno-overlength-strings")
