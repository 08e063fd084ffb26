# Signing and sealing primitives: JWS sign/verify, canonical JSON encoding, HPKE seal/open.
velk_bench(velk_crypto_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_jws_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/crypto_hpke_bench.cpp
  DEPS velk_jws velk_crypto velk_cert velk_identity benchmark::benchmark_main)
