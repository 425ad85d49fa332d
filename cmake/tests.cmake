# How ctest runs glimmerbox_tests.
#
# ctest runs the suite as several entries side by side (`ctest -j`; scripts/test runs the ASan
# build's 2 at a time, scripts/tsan the slower ThreadSanitizer build's one at a time): each entry is
# one gtest run of a filter, and gtest's own sharding (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) splits
# a filter's tests round-robin among its entries. The integration tests mostly wait on the processes
# they start, so their shards overlap well even on two cores. They share nothing fixed: ports come
# from testsupport::free_port() (held until the peer binds them), files from mkdtemp, and each shard
# is its own process with its own environment and working directory. Tests that measure how the
# service copes with slow peers or a paused instance keep an entry of their own that ctest runs
# alone (RUN_SERIAL), so the load of the other shards never decides their outcome.
#
#   unit_N_of_M, integration_N_of_M   the shards; `ctest -R integration` runs one kind
#   timing                            the timing-sensitive tests, alone

set(GLIMMERBOX_UNIT_SHARDS 2 CACHE STRING "ctest entries the unit tests are split into")
set(GLIMMERBOX_INTEGRATION_SHARDS 4 CACHE STRING
    "ctest entries the integration tests are split into")

# The tests that ctest runs alone, as one gtest filter.
set(glimmerbox_timing_tests
    "IntegrationNatsReliability.APausedInstance*:HttpHardening.*Slow*")

set(glimmerbox_test_environment "")
if(GLIMMERBOX_TSAN)
    # The service started by the integration tests inherits these; its own reports fail the
    # test that ran it (tests/support/service_instance.cpp).
    list(APPEND glimmerbox_test_environment
         "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan.supp:second_deadlock_stack=1")
endif()

# Registers `shards` entries named <name>_<i>_of_<shards> that run the tests of `filter`.
function(glimmerbox_sharded_test name filter shards cost)
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
        math(EXPR number "${index} + 1")
        set(test ${name}_${number}_of_${shards})
        add_test(NAME ${test} COMMAND glimmerbox_tests --gtest_filter=${filter})
        set(environment ${glimmerbox_test_environment} GTEST_TOTAL_SHARDS=${shards}
                        GTEST_SHARD_INDEX=${index})
        set_tests_properties(${test} PROPERTIES ENVIRONMENT "${environment}" COST ${cost})
    endforeach()
endfunction()

# The integration shards take longest: ctest starts them first.
glimmerbox_sharded_test(integration "Integration*-${glimmerbox_timing_tests}"
                        ${GLIMMERBOX_INTEGRATION_SHARDS} 100)
glimmerbox_sharded_test(unit "-Integration*:${glimmerbox_timing_tests}"
                        ${GLIMMERBOX_UNIT_SHARDS} 10)
add_test(NAME timing COMMAND glimmerbox_tests --gtest_filter=${glimmerbox_timing_tests})
set_tests_properties(timing PROPERTIES RUN_SERIAL TRUE COST 1)
if(glimmerbox_test_environment)
    set_tests_properties(timing PROPERTIES ENVIRONMENT "${glimmerbox_test_environment}")
endif()
