# The suites of the Windows build, run under Wine by scripts/test-windows.sh.
# Files that drive POSIX facilities directly (shells, signals, raw sockets,
# network namespaces, permission bits) stay in the POSIX build; the Windows
# side of the platform layer has suites of its own.
add_compile_options(-include ${CMAKE_CURRENT_SOURCE_DIR}/support/windows_compat.hpp)

vl_add_test(common_tests
  SOURCES common/json_test.cpp common/context_test.cpp common/log_test.cpp
          common/sha256_test.cpp common/dispatcher_test.cpp
  LIBS vl_common)
vl_add_test(config_tests SOURCES config/config_test.cpp LIBS vl_config)
vl_add_test(manifest_tests SOURCES manifest/manifest_test.cpp LIBS vl_manifest)
vl_add_test(platform_tests SOURCES platform/windows_platform_test.cpp LIBS vl_platform)
vl_add_test(download_core_tests
  SOURCES download/manager_test.cpp download/pause_test.cpp download/speed_test.cpp
          download/hashing_writer_test.cpp
  LIBS vl_download)
vl_add_test(network_tests
  SOURCES network/policy_test.cpp network/throttler_test.cpp network/traffic_test.cpp
  LIBS vl_network)
