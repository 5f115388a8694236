# ldns decodes the responder's answers as an independent reader.
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
target_link_libraries(${test_name} PRIVATE PkgConfig::LDNS)
