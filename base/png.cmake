tl_library(tl_base_png
  SOURCES png.cpp
  DEPS PkgConfig::PNG)
