# The network share's resumable copy of a 256 MiB recording onto a samba share mounted with
# smbnetfs, beside cp onto the same share (root only).
tl_bench(share_copy_bench SOURCES share_copy_bench.cpp DEPS tl_app_uploads)
