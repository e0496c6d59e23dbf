# Windows (MinGW-w64) dependencies; included from the top CMakeLists.txt.
set(VARNODEL_WIN_DEPS "${CMAKE_BINARY_DIR}/deps/prefix" CACHE PATH
    "Prefix holding the Windows SQLite and libpq (scripts/windows/build-deps.sh)")
if(NOT EXISTS "${VARNODEL_WIN_DEPS}/lib/libpq.a")
  message(FATAL_ERROR "No Windows libpq in ${VARNODEL_WIN_DEPS}: run scripts/windows/build-deps.sh first")
endif()

# Boost.Asio and Beast are header-only: Debian's headers, seen through a
# folder of their own so that the rest of /usr/include (glibc's) stays out.
set(boost_dir "${CMAKE_BINARY_DIR}/boost-headers")
file(MAKE_DIRECTORY "${boost_dir}")
if(NOT EXISTS "${boost_dir}/boost")
  file(CREATE_LINK /usr/include/boost "${boost_dir}/boost" SYMBOLIC)
endif()
add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE "${boost_dir}")
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)

add_library(PkgConfig::SQLITE3 STATIC IMPORTED)
set_target_properties(PkgConfig::SQLITE3 PROPERTIES
  IMPORTED_LOCATION "${VARNODEL_WIN_DEPS}/lib/libsqlite3.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VARNODEL_WIN_DEPS}/include")
add_library(PkgConfig::LIBPQ STATIC IMPORTED)
set_target_properties(PkgConfig::LIBPQ PROPERTIES
  IMPORTED_LOCATION "${VARNODEL_WIN_DEPS}/lib/libpq.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VARNODEL_WIN_DEPS}/include"
  INTERFACE_LINK_LIBRARIES "${VARNODEL_WIN_DEPS}/lib/libpgcommon.a;${VARNODEL_WIN_DEPS}/lib/libpgport.a;secur32;shell32;advapi32;ws2_32")

# Windows 10 and later; no min/max macros over std::min/std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Large coroutine frames and Beast's templates exceed the default section count.
add_compile_options(-Wa,-mbig-obj)
# One file that runs on a bare Windows: the C++ runtime, libgcc and
# winpthreads inside the executable.
add_link_options(-static -static-libgcc -static-libstdc++)
