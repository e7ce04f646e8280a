# storage-lab: the stand-in object storage (S3 multipart uploads, signed requests; library for
# tests, program for people).
tl_library(tl_tools_storage_lab
  SOURCES storage-lab/lab.cpp
  DEPS tl_base tl_tools_https_lab OpenSSL::Crypto fmt::fmt)

if(NOT TL_FUZZ)
  # Lands in <build>/tools/storage-lab.
  add_executable(storage-lab storage-lab/main.cpp)
  target_compile_options(storage-lab PRIVATE ${TL_WARNINGS})
  target_link_libraries(storage-lab PRIVATE tl_tools_storage_lab)
endif()

# The lab against the reference client library's S3 client (python3-boto3, tests only): a whole
# multipart upload with a pre-signed part, and refused signatures.
tl_test(storage_lab_test
  SOURCES storage-lab/tests/storage_lab_test.cpp
  DEPS tl_tools_storage_lab
  LABELS unit
  TIMEOUT 120)
if(TARGET storage_lab_test)
  target_compile_definitions(storage_lab_test PRIVATE
    TL_STORAGE_CHECK="${CMAKE_CURRENT_SOURCE_DIR}/storage-lab/tests/boto3_check.py")
endif()
