# Authentication's costs: checking a token on each request, and one login.
add_executable(auth_bench ${CMAKE_CURRENT_LIST_DIR}/auth_bench.cpp)
target_link_libraries(auth_bench PRIVATE ostrivo_auth benchmark::benchmark)
