# Codec micro-benchmarks: validating received messages, encoding the three
# messages the server builds.
add_executable(proto_bench ${CMAKE_CURRENT_LIST_DIR}/proto_codec_bench.cpp)
target_link_libraries(proto_bench PRIVATE ostrivo_proto benchmark::benchmark)
