# The relay's load tool: agents and viewers over loopback against a running
# server, with latency, loss, throughput and the server's CPU and memory; and REST
# clients creating and validating support codes.
add_executable(ostrivo-load
  ${CMAKE_CURRENT_LIST_DIR}/load/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/latency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/process_usage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/connections.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/relay_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/idle_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/churn_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/lists_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/storm_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/codes_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/health_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/run_to_end.cpp)
target_link_libraries(ostrivo-load PRIVATE ostrivo_asio ostrivo_tls ostrivo_proto ostrivo_auth Boost::json)
