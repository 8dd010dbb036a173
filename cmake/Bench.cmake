# The benchmark: pelorin-bench (the scenarios and the report), pelorin-bench-bare-window (the
# bare web-view baseline), and the target "bench" that builds them with the programs they run.
pkg_check_modules(BENCH_XCB_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)

file(GLOB PELORIN_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/bench/*.cpp)
list(FILTER PELORIN_BENCH_SOURCES EXCLUDE REGEX "/bare_window\\.cpp$")
add_executable(pelorin-bench EXCLUDE_FROM_ALL ${PELORIN_BENCH_SOURCES}
  ${CMAKE_SOURCE_DIR}/tests/support/xvfb.cpp ${CMAKE_SOURCE_DIR}/tests/support/temp_home.cpp)
target_link_libraries(pelorin-bench PRIVATE pelorin_shell pelorin_backend_support
                                            PkgConfig::BENCH_XCB_XTEST)

add_executable(pelorin-bench-bare-window EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/bench/bare_window.cpp)
target_link_libraries(pelorin-bench-bare-window PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)

add_custom_target(bench)
add_dependencies(bench pelorin-bench pelorin-bench-bare-window pelorin-agent pelorin-agent-cli
                 pelorin-demo-backend)
