# The build settings compiled into the daemon: the expected digests of the
# packaged checkpoint runtime's three files, generated into a header
# (host/build_settings.h) below `out_dir`.
#
# A deployment sets ZANDREL_RUNTIME_*_SHA256 to the digests of the kit it
# ships; the defaults match no file, so an unconfigured build refuses every
# runtime (fails closed). ZANDREL_TEST_KIT_DIGESTS makes a test build expect the
# simulated host's kit instead. That choice is never written into the
# deployment settings, so switching it off again in the same build directory
# gives back exactly what the deployment configured; and the test kit's
# digests are refused as deployment settings.
set(ZANDREL_RUNTIME_CRIU_SHA256 "unset" CACHE STRING "sha256 of /usr/lib/zandrel-vzcriu/criu")
set(ZANDREL_RUNTIME_WRAPPER_SHA256 "unset" CACHE STRING "sha256 of /usr/bin/zandrel-vzcriu")
set(ZANDREL_RUNTIME_KIT_CRIU_SHA256 "unset" CACHE STRING "sha256 of /opt/zandrel-vzcriu-kit/bin/criu")
option(ZANDREL_TEST_KIT_DIGESTS "Expect the digests of the simulated host's runtime kit (tests only)" OFF)

function(zandrel_generate_build_settings out_dir)
  include(${PROJECT_SOURCE_DIR}/tests/host/kit/digests.cmake)
  foreach(file CRIU WRAPPER KIT_CRIU)
    set(setting ZANDREL_RUNTIME_${file}_SHA256)
    set(test_digest ${ZANDREL_TEST_KIT_${file}_SHA256})
    if(NOT ZANDREL_TEST_KIT_DIGESTS AND "${${setting}}" STREQUAL "${test_digest}")
      message(FATAL_ERROR "${setting} holds the digest of the simulated test kit, which no deployment ships. "
                          "Set it to the digest of the deployed file (or \"unset\"); test builds use "
                          "-DZANDREL_TEST_KIT_DIGESTS=ON instead.")
    endif()
    # A function-scope variable of the same name shadows the cache entry for
    # configure_file only; the cache keeps the deployment's value.
    if(ZANDREL_TEST_KIT_DIGESTS)
      set(${setting} ${test_digest})
    endif()
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/src/host/build_settings.h.in ${out_dir}/host/build_settings.h @ONLY)
endfunction()
