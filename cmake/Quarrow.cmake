# Shared build rules: compiler flags, third-party libraries, and helpers that
# declare one static library per subsystem folder and tests run under Wine.

set(QUARROW_DEPS_PREFIX "${QUARROW_DEPS_PREFIX}" CACHE PATH "third-party libraries built for the target")
list(PREPEND CMAKE_PREFIX_PATH "${QUARROW_DEPS_PREFIX}")

add_compile_options(-gcodeview -g -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
                    -fms-extensions)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# Every program and DLL gets a PDB beside it.
add_link_options(-g -Wl,--pdb=)

find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(pugixml CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)

add_library(quarrow_sqlite3 STATIC IMPORTED GLOBAL)
set_target_properties(quarrow_sqlite3 PROPERTIES
  IMPORTED_LOCATION "${QUARROW_DEPS_PREFIX}/lib/libsqlite3.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QUARROW_DEPS_PREFIX}/include")
add_library(SQLite::SQLite3 ALIAS quarrow_sqlite3)

find_library(QUARROW_CAPSTONE_LIB NAMES capstone PATHS "${QUARROW_DEPS_PREFIX}/lib" REQUIRED NO_DEFAULT_PATH)
add_library(quarrow_capstone STATIC IMPORTED GLOBAL)
set_target_properties(quarrow_capstone PROPERTIES
  IMPORTED_LOCATION "${QUARROW_CAPSTONE_LIB}"
  INTERFACE_INCLUDE_DIRECTORIES "${QUARROW_DEPS_PREFIX}/include")
add_library(Capstone::capstone ALIAS quarrow_capstone)

# quarrow_library(NAME SOURCES src... [DEPS dep...] [PRIVATE_DEPS dep...]):
# a static library of the listed sources of the calling folder. DEPS are the
# libraries its headers expose to callers; PRIVATE_DEPS are used by its
# sources alone (a static library still passes them to the final link).
function(quarrow_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(Q_SOURCES)
    add_library(${name} STATIC ${Q_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  endif()
endfunction()

# Programs and DLLs that ship together (quarrow.exe, libquarrow.dll) go here.
set(QUARROW_RUNTIME_DIR "${CMAKE_BINARY_DIR}/bin")
# The test variants of the agent DLLs (same file names as the shipped ones,
# built with their failure hooks) and the test programs that load them from
# their own folder. Nothing here ships.
set(QUARROW_TEST_RUNTIME_DIR "${CMAKE_BINARY_DIR}/test-bin")

# The Wine runner used for every test and tool run.
set(QUARROW_WINE "${PROJECT_SOURCE_DIR}/scripts/wine-run.sh")
set(QUARROW_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix of the tests")

# quarrow_gtest(NAME name SOURCES src... LIBS lib... [ARGS arg...] [TIMEOUT s]
#               [LABELS l...] [PROPERTIES ...]):
# a GoogleTest program named NAME registered as one ctest test NAME that runs
# under Wine.
# (the name may also come first without the NAME keyword).
function(quarrow_gtest)
  set(args ${ARGN})
  list(GET args 0 first)
  if(NOT first STREQUAL "NAME")
    list(PREPEND args NAME)
  endif()
  cmake_parse_arguments(Q "" "NAME;TIMEOUT" "SOURCES;LIBS;ARGS;LABELS;DEPENDS" ${args})
  set(name ${Q_NAME})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} quarrow_gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  if(Q_DEPENDS)
    add_dependencies(${name} ${Q_DEPENDS})
  endif()
  quarrow_wine_test(${name} $<TARGET_FILE:${name}> ${Q_ARGS})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 600)
  endif()
  # 77: every test of the program was skipped (see tests/support/TestMain.cpp).
  set_tests_properties(${name} PROPERTIES TIMEOUT ${Q_TIMEOUT} SKIP_RETURN_CODE 77)
  if(Q_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${Q_LABELS}")
  endif()
endfunction()

# quarrow_wine_test(NAME program args...): a ctest test that runs a Windows
# program under Wine from the build folder.
function(quarrow_wine_test name)
  add_test(NAME ${name}
           COMMAND "${QUARROW_WINE}" ${ARGN}
           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "WINEPREFIX=${QUARROW_WINEPREFIX};QUARROW_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUARROW_BINARY_DIR=${CMAKE_BINARY_DIR};QUARROW_FIXTURES=${CMAKE_BINARY_DIR}/tests/fixtures")
endfunction()

# Debian's yaml-cpp 0.7 exports the plain target name only.
if(TARGET yaml-cpp AND NOT TARGET yaml-cpp::yaml-cpp)
  add_library(yaml-cpp::yaml-cpp ALIAS yaml-cpp)
endif()
if(TARGET pugixml AND NOT TARGET pugixml::pugixml)
  add_library(pugixml::pugixml ALIAS pugixml)
endif()
