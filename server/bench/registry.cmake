# Registry throughput: session bookkeeping and support-code creation on two threads.
add_executable(registry_bench ${CMAKE_CURRENT_LIST_DIR}/registry_bench.cpp)
target_link_libraries(registry_bench PRIVATE ostrivo_session ostrivo_support_codes benchmark::benchmark)
