# Bitswap fetch rates from one and four providers, beside two js Helia nodes.
if(TARGET bitswap)
  velk_bench(bitswap_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bitswap_bench.cpp
    DEPS bitswap p2p p2p_testing mf nlohmann_json::nlohmann_json PkgConfig::SODIUM)
  target_compile_definitions(bitswap_bench PRIVATE VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
