# The hardening Debian builds its packages with (dpkg-buildflags, hardening=+all), for every
# program, library and data source of the project: fortified C library calls
# (-D_FORTIFY_SOURCE=2, which needs optimisation: the debug build uses -Og, still fit for a
# debugger), strong stack protection, a read-only relocation table bound at start (-z relro
# -z now) and position-independent executables.
#
# Not in the sanitizer and fuzz builds: the sanitizers intercept the same C library calls that
# fortification replaces, and want no optimisation.
if(NOT QUILLET_SANITIZE AND NOT QUILLET_BUILD_FUZZERS)
    string(APPEND CMAKE_CXX_FLAGS_DEBUG " -Og")
    add_compile_options(-fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    add_link_options(LINKER:-z,relro LINKER:-z,now)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
