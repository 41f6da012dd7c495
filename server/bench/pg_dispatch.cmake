# Reaching PostgreSQL without blocking a worker: the server's statement threads against
# a non-blocking libpq connection on each worker's own event loop.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
add_executable(pg_dispatch_bench ${CMAKE_CURRENT_LIST_DIR}/pg_dispatch_bench.cpp)
target_link_libraries(pg_dispatch_bench PRIVATE ostrivo_store PkgConfig::LIBPQ fmt::fmt)
