# The web-view shell (app/shell/): GTK 3 windows with WebKitGTK web views, the page scheme
# serving the embedded asset tables, page calls, events and channels.
find_program(TL_NODE node REQUIRED)
set(TL_SHELL_DIR ${CMAKE_CURRENT_SOURCE_DIR}/shell)
set(TL_SHELL_GEN ${CMAKE_CURRENT_BINARY_DIR}/generated/app/shell)

# tl_asset_table(<target> ROOT <folder> NAME <qualified function> [DEPENDS <file>...]): a library
# holding the files of <folder> as an embedded asset table, regenerated when a file changes.
# A folder made during the build names what makes it in DEPENDS instead.
function(tl_asset_table target)
  cmake_parse_arguments(A "" "ROOT;NAME" "DEPENDS" ${ARGN})
  if(A_DEPENDS)
    set(inputs ${A_DEPENDS})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${A_ROOT}/*")
  endif()
  set(out ${TL_SHELL_GEN}/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TL_NODE} ${TL_SHELL_DIR}/gen/assetgen.mjs --root ${A_ROOT} --out ${out} --name ${A_NAME}
    DEPENDS ${inputs} ${TL_SHELL_DIR}/gen/assetgen.mjs
    COMMENT "Embedding ${A_ROOT}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# The bridge script goes into the program as a string.
set(TL_BRIDGE_SOURCE ${PROJECT_SOURCE_DIR}/frontend/src/lib/shell/bridge.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TL_BRIDGE_SOURCE})
file(READ ${TL_BRIDGE_SOURCE} TL_BRIDGE_JS)
configure_file(${TL_SHELL_DIR}/bridge.cpp.in ${TL_SHELL_GEN}/bridge.cpp @ONLY)

# The asset lookup: no GTK.
tl_library(tl_app_shell_tables
  SOURCES shell/assets.cpp
  DEPS tl_base PkgConfig::BROTLI)

# The shell; its command rows carry the handlers with the grants that the permission check reads.
tl_library(tl_app_shell
  SOURCES shell/app.cpp shell/app_events.cpp shell/app_requests.cpp shell/opener.cpp shell/window.cpp shell/call.cpp shell/commands.cpp shell/permissions.cpp
    ${TL_SHELL_GEN}/bridge.cpp
  DEPS tl_app_shell_tables tl_app_page_feed tl_base nlohmann_json::nlohmann_json PkgConfig::WEBKIT)

# The program's pages: the page build of pages.cmake; without it (fuzz builds) the page build
# in frontend/build once it exists, a placeholder page until then.
if(TL_PAGES_STAMP)
  tl_asset_table(tl_app_pages ROOT ${TL_PAGES_DIR} NAME app::shell::program_pages DEPENDS ${TL_PAGES_STAMP})
else()
  if(EXISTS ${PROJECT_SOURCE_DIR}/frontend/build/index.html)
    set(TL_PAGES_ROOT ${PROJECT_SOURCE_DIR}/frontend/build)
  else()
    set(TL_PAGES_ROOT ${TL_SHELL_DIR}/placeholder)
  endif()
  tl_asset_table(tl_app_pages ROOT ${TL_PAGES_ROOT} NAME app::shell::program_pages)
endif()

# Tests. The fixture pages get a table of their own. The table and application tests open no
# window, so they also run in the sanitizer build.
tl_asset_table(tl_app_shell_fixture ROOT ${TL_SHELL_DIR}/tests/pages NAME app::shell::fixture_pages)
tl_test(shell_tables_test
  SOURCES shell/tests/tables_test.cpp
  DEPS tl_app_shell tl_app_shell_fixture)
tl_test(shell_app_test
  SOURCES shell/tests/app_test.cpp
  DEPS tl_app_shell)
if(TL_TESTS AND NOT TL_FUZZ)
  add_test(NAME shell_assetgen_test COMMAND ${TL_NODE} --test ${TL_SHELL_DIR}/gen/assetgen.test.mjs)
  set_tests_properties(shell_assetgen_test PROPERTIES LABELS unit)
endif()
# Real windows under Xvfb and openbox. WebKit runs its pages in web processes of its own that
# the sanitizer build cannot instrument, and GTK keeps process-long allocations the leak
# checker reports: nosan.
tl_test(shell_window_test
  SOURCES shell/tests/window_test.cpp
  DEPS tl_app_shell tl_app_shell_fixture tl_testing_desktop
  LABELS e2e nosan
  TIMEOUT 600)
