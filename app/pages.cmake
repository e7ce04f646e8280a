# The program's pages (frontend/): built by Vite into this build folder whenever a page source,
# the lockfile or a build setting changes; shell.cmake embeds the result (TL_PAGES_DIR, rebuilt
# after TL_PAGES_STAMP). The page tests run from the source folder with the packages that
# scripts/setup installs there.
if(NOT TL_FUZZ)
  find_program(TL_NODE node REQUIRED)
  find_program(TL_NPM npm REQUIRED)
  set(TL_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
  if(NOT EXISTS ${TL_FRONTEND_DIR}/node_modules/vite/bin/vite.js)
    message(FATAL_ERROR "frontend/node_modules is missing or incomplete: run scripts/setup")
  endif()

  file(GLOB_RECURSE _tl_page_sources CONFIGURE_DEPENDS ${TL_FRONTEND_DIR}/src/*)
  list(FILTER _tl_page_sources EXCLUDE REGEX "\\.test\\.ts$")
  set(TL_PAGES_DIR ${CMAKE_BINARY_DIR}/frontend/pages)
  set(TL_PAGES_STAMP ${CMAKE_BINARY_DIR}/frontend/pages.stamp)
  add_custom_command(OUTPUT ${TL_PAGES_STAMP}
    COMMAND ${TL_NODE} ${TL_FRONTEND_DIR}/tools/build-pages.mjs
      --out ${TL_PAGES_DIR} --kit ${CMAKE_BINARY_DIR}/frontend/kit
      --version ${PROJECT_VERSION} --stamp ${TL_PAGES_STAMP}
    DEPENDS ${_tl_page_sources}
      ${TL_FRONTEND_DIR}/package.json ${TL_FRONTEND_DIR}/package-lock.json
      ${TL_FRONTEND_DIR}/svelte.config.js ${TL_FRONTEND_DIR}/vite.config.ts
      ${TL_FRONTEND_DIR}/tsconfig.json ${TL_FRONTEND_DIR}/tools/build-pages.mjs
    WORKING_DIRECTORY ${TL_FRONTEND_DIR}
    COMMENT "Building the pages"
    VERBATIM)
  add_custom_target(tl_pages DEPENDS ${TL_PAGES_STAMP})

  if(TL_TESTS)
    # The page tests run no program code that the sanitizers could instrument: nosan. Those
    # that read SvelteKit's generated files in frontend/.svelte-kit take turns (they rewrite them).
    add_test(NAME pages_check COMMAND ${TL_NPM} run check WORKING_DIRECTORY ${TL_FRONTEND_DIR})
    add_test(NAME pages_unit_test COMMAND ${TL_NPM} run test:unit WORKING_DIRECTORY ${TL_FRONTEND_DIR})
    add_test(NAME pages_browser_test COMMAND ${TL_NPM} run test:browser WORKING_DIRECTORY ${TL_FRONTEND_DIR})
    set_tests_properties(pages_check pages_unit_test PROPERTIES LABELS "unit;nosan" TIMEOUT 300
      RESOURCE_LOCK tl_frontend_kit)
    # Each of the chromium tests keeps about two cores busy (the browser's processes and node):
    # four of them side by side on four cores take four times as long and miss their waits.
    set_tests_properties(pages_browser_test PROPERTIES LABELS "e2e;nosan" TIMEOUT 300
      RESOURCE_LOCK tl_frontend_kit PROCESSORS 2)
    # The built pages in Debian's chromium, served on loopback: one test per file, so that the
    # files run side by side.
    file(GLOB _tl_page_tests CONFIGURE_DEPENDS ${TL_FRONTEND_DIR}/tests/pages/*.test.mjs)
    foreach(_file IN LISTS _tl_page_tests)
      get_filename_component(_name ${_file} NAME_WE)
      add_test(NAME pages_e2e_${_name} COMMAND ${TL_NODE} --test ${_file} WORKING_DIRECTORY ${TL_FRONTEND_DIR})
      set_tests_properties(pages_e2e_${_name} PROPERTIES LABELS "e2e;nosan" TIMEOUT 600
        ENVIRONMENT "TL_PAGES_DIR=${TL_PAGES_DIR}" PROCESSORS 2)
    endforeach()
  endif()
  # The built pages in the real shell window. WebKit runs pages in web processes of its own that
  # the sanitizer build cannot instrument, and GTK keeps process-long allocations that the leak
  # checker reports: nosan.
  tl_test(pages_embedded_test
    SOURCES tests/pages_embedded_test.cpp
    DEPS tl_app_shell tl_app_pages tl_testing_desktop
    LABELS e2e nosan
    TIMEOUT 600)
endif()
