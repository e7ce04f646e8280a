# The recording upload steps storing a 256 MiB recording in 8 MiB pre-signed parts on storage-lab,
# beside plain curl PUTs of the same parts to the same lab.
tl_bench(recording_upload_bench SOURCES recording_upload_bench.cpp
         DEPS tl_app_uploads tl_tools_account_lab_recordings tl_tools_storage_lab PkgConfig::CURL)
