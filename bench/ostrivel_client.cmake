quorvane_benchmark(NAME ostrivel_client_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ostrivel_client_bench.cpp
                   DEPS core utils_pipe utils_pipe_testing host_proto ostrivel_client)
# The benchmark runs the service executable as a child process.
add_dependencies(ostrivel_client_bench quorvane_service)
target_compile_definitions(ostrivel_client_bench PRIVATE QUORVANE_SERVICE_EXE="$<TARGET_FILE:quorvane_service>")
