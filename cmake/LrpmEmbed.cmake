# Compiles files into the executable as byte arrays, looked up by their path
# relative to ROOT (for example "data/rpc-map.json", "ui/index.html"): every
# file below DIRS, and each of FILES.
function(lrpm_embed target)
  cmake_parse_arguments(E "" "ROOT;EXCLUDE" "DIRS;FILES" ${ARGN})
  set(files ${E_FILES})
  foreach(dir ${E_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${E_ROOT} ${E_ROOT}/${dir}/*)
    foreach(f ${found})
      if(E_EXCLUDE AND f MATCHES "^(${E_EXCLUDE})$")
        continue()
      endif()
      list(APPEND files ${f})
    endforeach()
  endforeach()
  list(SORT files)
  set(abs)
  foreach(f ${files})
    list(APPEND abs ${E_ROOT}/${f})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  set(list_file ${CMAKE_BINARY_DIR}/generated/${target}.files)
  string(REPLACE ";" "\n" file_lines "${files}")
  file(WRITE ${list_file}.new "${file_lines}\n")
  file(COPY_FILE ${list_file}.new ${list_file} ONLY_IF_DIFFERENT)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${E_ROOT} -DLIST=${list_file} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/LrpmEmbedGen.cmake
    DEPENDS ${abs} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/LrpmEmbedGen.cmake
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out} ${PROJECT_SOURCE_DIR}/src/core/assets.hpp)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
