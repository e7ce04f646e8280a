# The account client against account-lab on loopback: calls per second and upload throughput,
# each beside a plain curl easy handle doing the same on the same lab.
tl_bench(account_client_bench SOURCES account_client_bench.cpp
         DEPS tl_app_account tl_tools_account_lab PkgConfig::CURL)
