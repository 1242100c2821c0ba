# The local upload service used by the upload tests and benchmarks, built once
# for whichever of them comes first.
pkg_check_modules(QUORLIN_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(QUORLIN_XXHASH REQUIRED IMPORTED_TARGET libxxhash)
if(NOT TARGET quorlin_upload_test_service)
  add_library(quorlin_upload_test_service STATIC ${PROJECT_SOURCE_DIR}/tests/support/upload_service.cpp)
  target_include_directories(quorlin_upload_test_service PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(quorlin_upload_test_service PUBLIC PkgConfig::QUORLIN_HTTPLIB nlohmann_json::nlohmann_json
    PRIVATE PkgConfig::QUORLIN_XXHASH)
  quorlin_warnings(quorlin_upload_test_service)
endif()
