# The page feed (app/page_feed/): the program's end of it, which the shell uses, and the web
# process extension that WebKit loads from its own folder (the build's, or the installed one).
include(GNUInstallDirs)
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
set(TL_PAGE_FEED_BUILD_DIR ${CMAKE_BINARY_DIR}/page-feed)
set(TL_PAGE_FEED_INSTALL_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/tessaline/page-feed)

add_library(tl_page_feed_extension MODULE page_feed/extension.cpp)
target_include_directories(tl_page_feed_extension PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(tl_page_feed_extension PRIVATE ${TL_WARNINGS})
target_link_libraries(tl_page_feed_extension PRIVATE PkgConfig::WEBKIT_EXTENSION)
set_target_properties(tl_page_feed_extension PROPERTIES
  OUTPUT_NAME tessaline-page-feed
  PREFIX lib
  LIBRARY_OUTPUT_DIRECTORY ${TL_PAGE_FEED_BUILD_DIR}
  CXX_VISIBILITY_PRESET hidden)
install(TARGETS tl_page_feed_extension LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tessaline/page-feed)

tl_library(tl_app_page_feed
  SOURCES page_feed/feed.cpp
  DEPS tl_base PkgConfig::WEBKIT)
target_compile_definitions(tl_app_page_feed PRIVATE
  TL_PAGE_FEED_BUILD_DIR="${TL_PAGE_FEED_BUILD_DIR}"
  TL_PAGE_FEED_INSTALL_DIR="${TL_PAGE_FEED_INSTALL_DIR}"
  TL_BUILD_DIR="${CMAKE_BINARY_DIR}"
  TL_PAGE_FEED_MODULE="libtessaline-page-feed.so")
# Whatever links the feed runs with the extension built beside it.
add_dependencies(tl_app_page_feed tl_page_feed_extension)
