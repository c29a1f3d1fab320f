# Initial cache of the test build (cmake -C): loopback cloud addresses and
# state roots relative to the working directory, so a test never touches a
# real installation. Used by scripts/test-all and scripts/sanitize.
set(ZEMBRIK_BUILD_TESTS ON CACHE BOOL "")
set(ZEMBRIK_API_ORIGIN "https://127.0.0.1:18443" CACHE STRING "")
set(ZEMBRIK_BROKER_CONSUMER_URL "wss://127.0.0.1:18443/ws/v2/consumer" CACHE STRING "")
set(ZEMBRIK_BROKER_PRODUCER_URL "wss://127.0.0.1:18443/ws/v2/producer" CACHE STRING "")
set(ZEMBRIK_UPDATE_ORIGIN "https://127.0.0.1:18443" CACHE STRING "")
set(ZEMBRIK_ECR_ENDPOINT "https://127.0.0.1:18443/ecr/{region}/" CACHE STRING "")
set(ZEMBRIK_STATE_DIR "state" CACHE STRING "")
set(ZEMBRIK_TMP_DIR "tmp" CACHE STRING "")
set(ZEMBRIK_RUN_DIR "run" CACHE STRING "")
