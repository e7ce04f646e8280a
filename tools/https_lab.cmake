# https-lab: the loopback HTTPS server the stand-in servers share (TLS, accept loop, thread).
tl_library(tl_tools_https_lab
  SOURCES https-lab/server.cpp
  DEPS tl_base OpenSSL::SSL OpenSSL::Crypto)
