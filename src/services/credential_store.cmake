# The credential store's client library (libsecret, the Secret Service).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(app_core PUBLIC PkgConfig::LIBSECRET)
