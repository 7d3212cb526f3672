quorvane_benchmark(NAME service_load_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_load_bench.cpp
                   DEPS core utils_pipe host_proto)
# The benchmark runs the service executable as a child process.
add_dependencies(service_load_bench quorvane_service)
target_compile_definitions(service_load_bench PRIVATE QUORVANE_SERVICE_EXE="$<TARGET_FILE:quorvane_service>")
