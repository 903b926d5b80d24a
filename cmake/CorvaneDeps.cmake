# Third-party libraries, found once for the whole tree (Debian 12 packages, see scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS system)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(tomlplusplus 3 CONFIG REQUIRED)
find_package(fmt 9 CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(libzip 1.7 CONFIG REQUIRED)
find_package(pugixml 1.13 CONFIG REQUIRED)
# libpq: the PostgreSQL connector of external databases.
find_package(PostgreSQL 15 REQUIRED)
find_package(Snappy 1.1 CONFIG REQUIRED)
find_package(PahoMqttCpp 1.2 CONFIG REQUIRED)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb>=3.3)
# unixODBC: the SQL Server connector of external databases (with the FreeTDS driver, tdsodbc).
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc>=2.3)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis>=0.14)
pkg_check_modules(NETSNMP REQUIRED IMPORTED_TARGET netsnmp>=5.9)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(LIBXCRYPT REQUIRED IMPORTED_TARGET libxcrypt>=4.4)
# Duktape is built here from the amalgamation that duktape-dev ships: the packaged library has no
# execution-time check, which is what stops a runaway user script. The check calls
# corvane_duk_exec_timeout(heap user data), defined by the script host.
set(_duk_src /usr/share/duktape)
if(NOT EXISTS ${_duk_src}/duktape.c OR NOT EXISTS ${_duk_src}/duk_config.h)
  message(FATAL_ERROR "duktape-dev (with /usr/share/duktape/duktape.c) is required: run scripts/install-deps.sh")
endif()
set(_duk_out ${CMAKE_BINARY_DIR}/duktape)
file(READ ${_duk_src}/duk_config.h _duk_config)
string(REPLACE "/* __OVERRIDE_DEFINES__ */" [=[
#define DUK_USE_INTERRUPT_COUNTER
#if defined(__cplusplus)
extern "C" int corvane_duk_exec_timeout(void *udata);
#else
extern int corvane_duk_exec_timeout(void *udata);
#endif
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) corvane_duk_exec_timeout(udata)
]=] _duk_config "${_duk_config}")
file(WRITE ${_duk_out}/duk_config.h.new "${_duk_config}")
file(COPY_FILE ${_duk_out}/duk_config.h.new ${_duk_out}/duk_config.h ONLY_IF_DIFFERENT)
# duktape.c includes "duktape.h" and that "duk_config.h" from its own folder: all three live together.
file(COPY_FILE ${_duk_src}/duktape.c ${_duk_out}/duktape.c ONLY_IF_DIFFERENT)
file(COPY_FILE ${_duk_src}/duktape.h ${_duk_out}/duktape.h ONLY_IF_DIFFERENT)
add_library(corvane_duktape STATIC ${_duk_out}/duktape.c)
set_target_properties(corvane_duktape PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(corvane_duktape PRIVATE -w -O2 -fno-sanitize=all)
target_include_directories(corvane_duktape SYSTEM PUBLIC ${_duk_out})
target_link_libraries(corvane_duktape PUBLIC m)

# Plug-in drivers: protoc and the gRPC plug-in generate the protocol code at build time.
find_package(Protobuf 3.21 REQUIRED)
find_package(gRPC 1.51 CONFIG REQUIRED)
if(CORVANE_TESTS)
  find_package(GTest 1.12 CONFIG REQUIRED)
endif()
if(CORVANE_BENCH)
  find_package(benchmark 1.7 CONFIG REQUIRED)
endif()
