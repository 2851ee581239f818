# The suites of the Windows build, run under Wine by scripts/test-windows.sh.
# Files that drive POSIX facilities directly (shells, signals, forks, raw
# sockets, network namespaces, permission bits) stay in the POSIX build, and
# cases of that kind inside shared files sit behind #ifndef _WIN32; the
# Windows side of the platform layer and the services have suites of their
# own. update.bat has a suite of its own (updater/windows_script_test);
# apply_test and script_test drive the POSIX script. README.md "Windows build" lists the rest.
add_compile_options(-include ${CMAKE_CURRENT_SOURCE_DIR}/support/windows_compat.hpp)

vl_add_test(common_tests
  SOURCES common/json_test.cpp common/context_test.cpp common/log_test.cpp
          common/sha256_test.cpp common/dispatcher_test.cpp
  LIBS vl_common)
vl_add_test(config_tests SOURCES config/config_test.cpp LIBS vl_config)
vl_add_test(manifest_tests SOURCES manifest/manifest_test.cpp LIBS vl_manifest)
vl_add_test(platform_tests
  SOURCES platform/windows_platform_test.cpp platform/proxy_test.cpp
  LIBS vl_platform)
# The user's proxy settings in the registry, read through WinHTTP.
vl_add_test(proxy_tests
  SOURCES platform/windows_proxy_test.cpp
  LIBS vl_platform vl_httpc vl_process vl_testserver)
vl_add_test(download_core_tests
  SOURCES download/manager_test.cpp download/pause_test.cpp download/speed_test.cpp
          download/hashing_writer_test.cpp
  LIBS vl_download)
vl_add_test(network_tests
  SOURCES network/policy_test.cpp network/throttler_test.cpp network/traffic_test.cpp
  LIBS vl_network)

# The misbehaving HTTP server, and the client against it.
vl_add_test(http_client_tests
  SOURCES http/client/http_client_test.cpp support/test_http_server_test.cpp
  LIBS vl_httpc vl_testserver)
add_library(vl_httptestclient http/http_test_client.cpp)
target_link_libraries(vl_httptestclient PUBLIC vl_httpd vl_testsupport PRIVATE Boost::boost)
vl_add_test(http_tests
  SOURCES http/server/http_server_test.cpp http/server/static_files_test.cpp
          http/server/mime_test.cpp http/server/guards_test.cpp
  LIBS vl_httpd vl_httptestclient Boost::boost)
vl_add_test(download_transfer_tests
  SOURCES download/transfer_test.cpp download/segmented_test.cpp download/install_test.cpp
  LIBS vl_download vl_testserver PkgConfig::LIBZIP)
vl_add_test(download_pipeline_tests
  SOURCES download/pipeline_test.cpp download/integrity_test.cpp download/remote_test.cpp
          download/windows_files_test.cpp
  LIBS vl_download vl_testserver PkgConfig::LIBZIP)
# Holds a file open as a virus scanner does.
add_executable(vl-file-holder support/file_holder_main.cpp)
target_link_options(vl-file-holder PRIVATE -municode)
add_dependencies(download_pipeline_tests vl-file-holder velloran-launcher)
vl_add_test(server_tests SOURCES server/server_test.cpp LIBS vl_server vl_httptestclient)
vl_add_test(server_api_tests
  SOURCES server/ws_test_client.cpp server/download_api_test.cpp server/websocket_test.cpp
          server/update_api_test.cpp server/app_api_test.cpp server/app_logs_test.cpp
  LIBS vl_server vl_release vl_httptestclient vl_testserver Boost::boost)
vl_add_test(updater_tests
  SOURCES updater/updater_test.cpp updater/answer_test.cpp updater/windows_script_test.cpp
  LIBS vl_updater vl_testserver OpenSSL::Crypto)

# The services from a Node-like folder, with stand-in programs.
add_executable(vl-fake-service support/fake_service_main.cpp)
target_link_libraries(vl-fake-service PRIVATE vl_sys ws2_32)
target_link_options(vl-fake-service PRIVATE -municode)
vl_add_test(process_tests SOURCES process/windows_services_test.cpp LIBS vl_process)
add_dependencies(process_tests vl-fake-service)
add_dependencies(proxy_tests vl-fake-service)
# The updater's stand-in launcher builds are copies of it (launcherStandIn);
# update.bat's waiter is a copy of the launcher.
add_dependencies(updater_tests vl-fake-service velloran-launcher)
add_dependencies(server_api_tests vl-fake-service)
