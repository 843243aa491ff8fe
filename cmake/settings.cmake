# Settings shared by every target of ours (not by third-party code).
add_library(vtq_settings INTERFACE)
target_compile_options(vtq_settings INTERFACE -Wall -Wextra -Werror)
target_include_directories(vtq_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(vtq_settings INTERFACE
  VTQ_VERSION="${PROJECT_VERSION}"
  VTQ_DEWU_ROUTER_HOST="${VTQ_DEWU_ROUTER_HOST}"
  VTQ_DEFAULT_SERVER_URL="${VTQ_DEFAULT_SERVER_URL}")
# GCC 12 at -O3 (Release) reports -Wrestrict inside the inlined std::string operator+ of a literal
# and a temporary string ("r" + std::to_string(i)), where nothing overlaps (GCC bug 105651). Only
# that diagnostic, only with that compiler and build type, is off; -O2 builds keep it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(vtq_settings INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()

# The sanitizer trees keep line tables only (-g1 after the build type's -g): all a sanitizer's
# report needs is each frame's file and line, and full debug information made every compile about
# half again as long.
if(VTQ_SANITIZE OR VTQ_TSAN)
  add_compile_options(-g1)
endif()
if(VTQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VTQ_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# vtq_library(NAME SOURCES... DEPS... PRIVATE_DEPS...): one layer of the core. DEPS are the
# libraries its public headers need; PRIVATE_DEPS those only its .cpp files use.
function(vtq_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_link_libraries(${name} PUBLIC vtq_settings ${L_DEPS})
  if(L_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${L_PRIVATE_DEPS})
  endif()
endfunction()
