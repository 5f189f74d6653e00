# The fuzz configuration: clang's libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer
# over every library, the harnesses of fuzz/, and none of the tests, benchmarks or the console.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PAYDESK_FUZZ needs clang (libFuzzer): configure with CXX=clang++-14")
endif()
if(PAYDESK_SANITIZE OR PAYDESK_TSAN)
  message(FATAL_ERROR "PAYDESK_FUZZ brings its own sanitizers; leave the other sanitizer options off")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# Plain variables hide the cached options for this configuration only.
set(PAYDESK_BUILD_TESTS OFF)
set(PAYDESK_BUILD_BENCH OFF)
set(PAYDESK_BUILD_CONSOLE OFF)
# The harnesses' seed runs are its tests.
enable_testing()
