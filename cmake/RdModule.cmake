# rd_module(NAME <name> SOURCES <files...> DEPS <targets...>)
# One static library per src folder, named rdc_<name>; headers are included
# as "<folder>/<file>.hpp" from remote_desktop_core/src.
function(rd_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(rdc_${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(rdc_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/remote_desktop_core/src)
  target_link_libraries(rdc_${M_NAME} PUBLIC ${M_DEPS})
endfunction()

# rd_test(NAME <name> SOURCES <files...> DEPS <targets...> LABELS <need> <area>
#         [TIMEOUT <s>] [COST <s>])
# Every test carries what it needs (unit, x11, net, wayland) and its area.
# COST is about how long its longest cases take: CTest starts the costly ones
# first, so on a small machine a long wait does not come last.
function(rd_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Discovered tests take one LABELS value; the area label comes from the
  # directory (each tests/<area> folder is one area), the need label from here.
  list(GET T_LABELS 0 need)
  list(GET T_LABELS 1 area)
  set_property(DIRECTORY APPEND PROPERTY LABELS ${area})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${need} TIMEOUT ${T_TIMEOUT} COST ${T_COST})
endfunction()
