# account-lab: the stand-in account server (library for tests, program for people).
tl_library(tl_tools_account_lab
  SOURCES account-lab/lab.cpp account-lab/invites.cpp account-lab/ai_summary.cpp
  DEPS tl_base tl_tools_https_lab)
# Its organisation: deploy enrolment and access tickets signed with its own key.
tl_library(tl_tools_account_lab_org
  SOURCES account-lab/org.cpp
  DEPS tl_tools_account_lab tl_proto_session nlohmann_json::nlohmann_json)
# Its AI analyses: creation with scripted ids, the uploaded parts kept, run, delete.
tl_library(tl_tools_account_lab_analyses
  SOURCES account-lab/analyses.cpp
  DEPS tl_tools_account_lab nlohmann_json::nlohmann_json)

if(NOT TL_FUZZ)
  # Lands in <build>/tools/account-lab.
  add_executable(account-lab account-lab/main.cpp)
  target_compile_options(account-lab PRIVATE ${TL_WARNINGS})
  target_link_libraries(account-lab PRIVATE tl_tools_account_lab)
endif()
# Its team recordings: part grants pre-signed on a storage-lab.
tl_library(tl_tools_account_lab_recordings
  SOURCES account-lab/recordings.cpp account-lab/blobs.cpp
  DEPS tl_tools_account_lab tl_tools_storage_lab nlohmann_json::nlohmann_json PkgConfig::CURL OpenSSL::Crypto fmt::fmt)
