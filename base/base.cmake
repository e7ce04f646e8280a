tl_library(tl_base
  SOURCES error.cpp utf8.cpp log.cpp clock.cpp runtime.cpp task_group.cpp blocking.cpp thread.cpp asio_impl.cpp sodium.cpp
          short_code.cpp address.cpp
  DEPS Boost::headers fmt::fmt spdlog::spdlog PkgConfig::SODIUM OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/version.hpp.in ${PROJECT_BINARY_DIR}/generated/base/version.hpp @ONLY)
target_include_directories(tl_base PUBLIC ${PROJECT_BINARY_DIR}/generated)
target_compile_definitions(tl_base PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)

tl_test(base_test
  SOURCES tests/error_test.cpp tests/guarded_test.cpp tests/clock_test.cpp tests/channel_test.cpp tests/runtime_test.cpp
          tests/thread_test.cpp tests/log_test.cpp tests/task_group_test.cpp tests/blocking_test.cpp
  DEPS tl_base)

# A dropped Result or Status does not compile quietly.
if(TL_TESTS AND NOT TL_FUZZ)
  add_test(NAME base_result_is_nodiscard
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -fsyntax-only -Werror=unused-result
            -I${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests/compile/dropped_result.cpp)
  # Both drops are named, and nothing else went wrong.
  set_tests_properties(base_result_is_nodiscard PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "type.*base::Status.*ignoring returned value of type.*base::Result<int>"
    FAIL_REGULAR_EXPRESSION "fatal error|No such file")
endif()
