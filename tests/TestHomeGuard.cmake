# The home the tests are given (tests/CMakeLists.txt): made empty before them, and checked after
# them, when it must still be empty.
#   cmake -DMODE=prepare|check -DHOME_DIR=<folder> -P TestHomeGuard.cmake
if(MODE STREQUAL "prepare")
    file(REMOVE_RECURSE "${HOME_DIR}")
    file(MAKE_DIRECTORY "${HOME_DIR}")
elseif(MODE STREQUAL "check")
    file(GLOB_RECURSE written LIST_DIRECTORIES true "${HOME_DIR}/*")
    if(written)
        list(JOIN written "\n    " names)
        message(FATAL_ERROR "A test wrote into the home it was given, not into its temporary one:\n    ${names}")
    endif()
else()
    message(FATAL_ERROR "MODE must be prepare or check")
endif()
