tl_library(tl_base
  SOURCES error.cpp clock.cpp runtime.cpp thread.cpp asio_impl.cpp sodium.cpp short_code.cpp address.cpp
  DEPS Boost::headers fmt::fmt spdlog::spdlog PkgConfig::SODIUM OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(tl_base PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)

tl_test(base_test
  SOURCES tests/error_test.cpp tests/guarded_test.cpp tests/clock_test.cpp tests/channel_test.cpp tests/runtime_test.cpp
          tests/thread_test.cpp
  DEPS tl_base)
