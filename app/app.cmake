add_executable(tessaline main.cpp)
target_include_directories(tessaline PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(tessaline PRIVATE ${TL_WARNINGS})
target_link_libraries(tessaline PRIVATE tl_base tl_app_log tl_app_run)
