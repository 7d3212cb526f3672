quorvane_benchmark(NAME tracker_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tracker_bench.cpp
                   DEPS hmd_client_multi_wand_tracker sim_wand)
