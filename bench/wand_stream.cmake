quorvane_benchmark(NAME wand_stream_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/wand_stream_bench.cpp
                   DEPS host_service_ctl utils_persistent_storage sim_running sim_usb utils_pipe_testing)
